// The phone's connection service against the real input server and against
// small scripted control servers, all on loopback with ports passed in.
#include "fake_clock.h"
#include "log_capture.h"
#include "platform/preferences_store.h"
#include "models/app_settings.h"
#include "phone/connection_service.h"
#include "desktop/server_service.h"
#include "phone/sound_control.h"
#include "test_helpers.h"

#include <QHostInfo>
#include <QNetworkDatagram>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QtTest>
#include <qcoro/qcorotask.h>

using namespace tw;
using namespace tw::test;

namespace {

// Runs connect() and keeps its result where the test can see it.
QCoro::Task<> runConnect(ConnectionService *service, QString ip, std::optional<bool> *result)
{
    *result = co_await service->connect(ip);
}

struct RecordingSound : SoundControl {
    QStringList calls;
    void onConnected(const QString &ip, const QByteArray & = {}) override { calls.append("connected " + ip); }
    void onDisconnected() override { calls.append("disconnected"); }
};

// A control server that answers the hello with a fixed text (or never).
class ScriptedServer : public QObject {
public:
    explicit ScriptedServer(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0)
    {
        QVERIFY(server.listen(address, port));
        QObject::connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = server.nextPendingConnection()) {
                clients.append(s);
                QObject::connect(s, &QTcpSocket::readyRead, this, [this, s] {
                    received += s->readAll();
                    if (answer && received.contains("TW_HELLO:1")) {
                        s->write(*answer);
                        answer.reset();
                    }
                });
            }
        });
    }
    quint16 port() const { return server.serverPort(); }
    QTcpSocket *client() const { return clients.isEmpty() ? nullptr : clients.last().data(); }

    QTcpServer server;
    std::optional<QByteArray> answer;
    QByteArray received;
    QList<QPointer<QTcpSocket>> clients;
};

struct Fixture {
    FakeClock clock;
    MemoryPreferencesStore prefs;
    RecordingSound sound;
    quint16 eventPort;
    std::unique_ptr<ConnectionService> service;

    explicit Fixture(quint16 controlPort, bool useFakeClock = true, quint16 eventPort_ = 0)
        : eventPort(eventPort_ ? eventPort_ : freePort())
    {
        SoundControl::setInstance(&sound);
        ConnectionService::Options o;
        o.controlPort = controlPort;
        o.eventPort = eventPort;
        o.clock = useFakeClock ? static_cast<Clock *>(&clock) : nullptr;
        o.preferences = &prefs;
        service = std::make_unique<ConnectionService>(o);
    }
    ~Fixture()
    {
        service.reset();
        SoundControl::setInstance(nullptr);
    }
};

QStringList messages(const LogCapture &log)
{
    QStringList out;
    for (const QString &line : log.matching(QStringLiteral("[TW-CLIENT ")))
        out.append(LogCapture::stripTime(line));
    return out;
}

} // namespace

class TestConnectionService : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ServerService> startServer(quint16 controlPort, quint16 eventPort)
    {
        ServerService::Options o;
        o.controlPort = controlPort;
        o.eventPort = eventPort;
        o.bindAddress = QHostAddress::LocalHost;
        auto server = std::make_unique<ServerService>(o);
        QCoro::waitFor(server->start());
        return server;
    }

private slots:
    void connectsToTheInputServerAndSendsEvents()
    {
        LogCapture log;
        const auto ports = freePorts(2);
        auto server = startServer(ports[0], ports[1]);
        QCOMPARE(server->state(), ServerState::waitingForClient);
        QList<MouseEvent> events;
        connect(server.get(), &ServerService::mouseEvent, this, [&events](const MouseEvent &e) { events.append(e); });

        Fixture f(ports[0], false, ports[1]);
        QCOMPARE(int(f.service->state()), int(ConnectionState::disconnected));
        f.service->sendMove(1, 1); // before the handshake: dropped without a word
        QSignalSpy changed(f.service.get(), &ConnectionService::changed);
        QVERIFY(QCoro::waitFor(f.service->connect(QStringLiteral("127.0.0.1"))));
        QCOMPARE(int(f.service->state()), int(ConnectionState::connected));
        QCOMPARE(changed.count(), 2);
        const QString host = QHostInfo::localHostName();
        QCOMPARE(f.service->serverName(), host);
        QCOMPARE(f.service->serverIp(), QStringLiteral("127.0.0.1"));
        QCOMPARE(f.service->errorMessage(), QString());
        QTRY_COMPARE(server->state(), ServerState::clientConnected);
        QCOMPARE(server->clientAddress(), QStringLiteral("127.0.0.1"));
        QVERIFY(f.sound.calls.isEmpty()); // sound_enabled is off by default

        const QStringList expected{
            "connect() called ip=127.0.0.1",
            "state: ConnectionState.disconnected → ConnectionState.connecting",
            QStringLiteral("Opening TCP socket to 127.0.0.1:%1").arg(ports[0]),
            QStringLiteral("Socket opened localPort="),
            "Single TCP subscription attached",
            "Hello sent, waiting for response...",
            QStringLiteral("TCP data received: \"TW_OK:%1\"").arg(host),
            QStringLiteral("Handshake response: \"TW_OK:%1\"").arg(host),
            QStringLiteral("Handshake OK — server=\"%1\"").arg(host),
            QStringLiteral("UDP bound on port %1").arg(f.service->eventLocalPort()),
            "state: ConnectionState.connecting → ConnectionState.connected",
            "Connection complete ✓",
        };
        const QStringList got = messages(log);
        QCOMPARE(got.size(), expected.size());
        for (int i = 0; i < expected.size(); ++i)
            QVERIFY2(got[i].startsWith(expected[i]), qPrintable(got[i] + " / " + expected[i]));
        static const QRegularExpression stamp(QStringLiteral("^\\[TW-CLIENT \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d\\] "));
        for (const QString &line : log.matching(QStringLiteral("[TW-CLIENT ")))
            QVERIFY2(stamp.match(line).hasMatch(), qPrintable(line));

        f.service->sendMove(3.5, -2);
        f.service->sendClick(QStringLiteral("right"));
        f.service->sendButtonDown();
        f.service->sendButtonUp();
        f.service->sendScroll(0, 4.25);
        f.service->sendScrollEnd(120.5, -3);
        f.service->sendZoom(-0.125);
        f.service->sendKey(QStringLiteral("\\"), {QStringLiteral("ctrl"), QStringLiteral("shift")});
        f.service->sendKeyDown();
        f.service->sendKeyUp();
        QTRY_COMPARE(events.size(), 10);
        QVERIFY(events[0] == MouseEvent::move(3.5, -2));
        QVERIFY(events[1] == MouseEvent::click(QStringLiteral("right")));
        QVERIFY(events[2] == MouseEvent::buttonDown(QStringLiteral("left")));
        QVERIFY(events[3] == MouseEvent::buttonUp(QStringLiteral("left")));
        QVERIFY(events[4] == MouseEvent::scroll(0, 4.25));
        QVERIFY(events[5] == MouseEvent::scrollEnd(120.5, -3));
        QVERIFY(events[6] == MouseEvent::zoom(-0.125));
        QVERIFY(events[7] == MouseEvent::keyPress(QStringLiteral("\\"), {"ctrl", "shift"}));
        QVERIFY(events[8] == MouseEvent::keyDown(QStringLiteral("shift")));
        QVERIFY(events[9] == MouseEvent::keyUp(QStringLiteral("shift")));

        // Polite goodbye.
        LogCapture serverLog;
        QCoro::waitFor(f.service->disconnect());
        QCOMPARE(int(f.service->state()), int(ConnectionState::disconnected));
        QCOMPARE(f.service->serverIp(), QString());
        QCOMPARE(f.service->serverName(), QString());
        QVERIFY(log.contains(QStringLiteral("] BYE sent")));
        QVERIFY(log.contains(QStringLiteral("] _cleanup() sub=true socket=true udp=true")));
        QVERIFY(serverLog.waitFor(QStringLiteral("TW Server: Client sent BYE")));
        QTRY_COMPARE(server->state(), ServerState::waitingForClient);
        QCOMPARE(f.sound.calls, QStringList{"disconnected"});

        // After the goodbye every send is dropped silently.
        log.clear();
        f.service->sendMove(5, 5);
        f.service->_sendUDP(QStringLiteral("{\"t\":\"m\",\"dx\":1,\"dy\":1}"));
        QVERIFY(log.lines().isEmpty());
        // Connected again, the next move is the first the server gets since the goodbye.
        QVERIFY(QCoro::waitFor(f.service->connect(QStringLiteral("127.0.0.1"))));
        QTRY_COMPARE(server->state(), ServerState::clientConnected);
        f.service->sendMove(7, 7);
        QTRY_COMPARE(events.size(), 11);
        QVERIFY(events[10] == MouseEvent::move(7, 7));
        QCoro::waitFor(server->stop());
    }

    void soundStartsOnlyWhenEnabled_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::newRow("sound on") << true;
        QTest::newRow("sound off") << false;
    }
    void soundStartsOnlyWhenEnabled()
    {
        QFETCH(bool, enabled);
        ScriptedServer desk;
        desk.answer = QByteArray("TW_OK:desk");
        Fixture f(desk.port());
        AppSettings settings = AppSettings::load(&f.prefs);
        settings.soundEnabled = enabled;
        QVERIFY(settings.save());
        QVERIFY(QCoro::waitFor(f.service->connect(QStringLiteral("127.0.0.1"))));
        QCOMPARE(f.sound.calls, enabled ? QStringList{"connected 127.0.0.1"} : QStringList{});
        // The desktop goes away: "Server disconnected", sound stops.
        LogCapture log;
        desk.client()->close();
        QTRY_COMPARE(int(f.service->state()), int(ConnectionState::error));
        QCOMPARE(f.service->errorMessage(), QStringLiteral("Server disconnected"));
        QCOMPARE(f.service->serverIp(), QString());
        QVERIFY(log.contains(QStringLiteral("] TCP onDone — server closed connection")));
        QVERIFY(log.contains(QStringLiteral("] Server disconnected")));
        QCOMPARE(f.sound.calls.last(), QStringLiteral("disconnected"));

        // Sends after the clean-up are dropped without a log line.
        log.clear();
        f.service->sendMove(1, 1);
        QVERIFY(log.lines().isEmpty());

        // disconnect() after the desktop has gone still ends in disconnected.
        QCoro::waitFor(f.service->disconnect());
        QCOMPARE(int(f.service->state()), int(ConnectionState::disconnected));
        QCOMPARE(f.service->errorMessage(), QStringLiteral("Server disconnected")); // kept
    }

    void handshakeReplies_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("connects");
        QTest::addColumn<QString>("nameOrError");
        QTest::newRow("name") << QByteArray("TW_OK:studio") << true << "studio";
        QTest::newRow("empty name") << QByteArray("TW_OK:") << true << "";
        QTest::newRow("white space trimmed") << QByteArray("  TW_OK:pad \r\n") << true << "pad";
        QTest::newRow("colon in name") << QByteArray("TW_OK:a:b") << true << "a:b";
        QTest::newRow("invalid utf-8 replaced") << QByteArray("TW_OK:x\xff\xfe") << true
                                                << QString("x") + QChar(0xFFFD) + QChar(0xFFFD);
        QTest::newRow("no colon") << QByteArray("TW_OK") << false << "Exception: Bad handshake response: TW_OK";
        QTest::newRow("lower case") << QByteArray("tw_ok:x") << false << "Exception: Bad handshake response: tw_ok:x";
        QTest::newRow("other text") << QByteArray("HTTP/1.1 400") << false
                                    << "Exception: Bad handshake response: HTTP/1.1 400";
    }
    void handshakeReplies()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, connects);
        QFETCH(QString, nameOrError);
        LogCapture log;
        ScriptedServer desk;
        desk.answer = reply;
        Fixture f(desk.port());
        const bool ok = QCoro::waitFor(f.service->connect(QStringLiteral("127.0.0.1")));
        QCOMPARE(ok, connects);
        QCOMPARE(desk.received, QByteArray("TW_HELLO:1"));
        if (connects) {
            QCOMPARE(int(f.service->state()), int(ConnectionState::connected));
            QCOMPARE(f.service->serverName(), nameOrError);
            return;
        }
        QCOMPARE(int(f.service->state()), int(ConnectionState::error));
        QCOMPARE(f.service->errorMessage(), nameOrError);
        QVERIFY(log.contains(QStringLiteral("] ERROR: ") + nameOrError));
        QCOMPARE(f.service->serverIp(), QString());
        QCOMPARE(f.service->eventLocalPort(), quint16(0));
        QTRY_VERIFY(desk.client()->state() != QAbstractSocket::ConnectedState); // our side let go
    }

    void laterLinesAreOnlyLogged()
    {
        LogCapture log;
        ScriptedServer desk;
        desk.answer = QByteArray("TW_OK:one");
        Fixture f(desk.port());
        QVERIFY(QCoro::waitFor(f.service->connect(QStringLiteral("127.0.0.1"))));
        desk.client()->write("TW_OK:two");
        QVERIFY(log.waitFor(QStringLiteral("TCP data received: \"TW_OK:two\"")));
        QCOMPARE(f.service->serverName(), QStringLiteral("one"));
        QCOMPARE(int(f.service->state()), int(ConnectionState::connected));
    }

    void silentServerTimesOutAfterFiveSeconds()
    {
        LogCapture log;
        ScriptedServer desk; // accepts, never answers
        Fixture f(desk.port());
        std::optional<bool> result;
        runConnect(f.service.get(), QStringLiteral("127.0.0.1"), &result);
        QVERIFY(log.waitFor(QStringLiteral("Hello sent, waiting for response...")));
        f.clock.advance(ConnectionService::replyTimeoutMs - 1);
        QCOMPARE(int(f.service->state()), int(ConnectionState::connecting));
        f.clock.advance(1);
        QTRY_VERIFY(result.has_value());
        QVERIFY(!*result);
        QCOMPARE(int(f.service->state()), int(ConnectionState::error));
        QCOMPARE(f.service->errorMessage(), QStringLiteral("Timed out — is the PC app running?"));
        QVERIFY(log.contains(QStringLiteral("] TIMEOUT")));
        QVERIFY(log.contains(QStringLiteral("] _cleanup() sub=true socket=true udp=false")));
        QTRY_VERIFY(desk.client()->state() != QAbstractSocket::ConnectedState);
        QCOMPARE(f.sound.calls, QStringList{});
    }

    void refusedConnectionCannotReach()
    {
        LogCapture log;
        Fixture f(freePort()); // nothing listens there
        QVERIFY(!QCoro::waitFor(f.service->connect(QStringLiteral("127.0.0.1"))));
        QCOMPARE(int(f.service->state()), int(ConnectionState::error));
        QCOMPARE(f.service->errorMessage(), QStringLiteral("Cannot reach 127.0.0.1 — Connection refused"));
        QVERIFY(log.contains(QStringLiteral("] SOCKET EXCEPTION: Connection refused")));
        QCOMPARE(f.clock.monotonicMs(), FakeClock().monotonicMs()); // no time had to pass
    }

    void hostNameConnectsButSendsFail()
    {
        LogCapture log;
        ScriptedServer desk(QHostAddress::Any);
        desk.answer = QByteArray("TW_OK:named");
        Fixture f(desk.port());
        QVERIFY(QCoro::waitFor(f.service->connect(QStringLiteral("localhost"))));
        QCOMPARE(f.service->serverIp(), QStringLiteral("localhost"));
        f.service->sendMove(1, 2);
        QVERIFY(log.contains(QStringLiteral("] UDP send error: ")));
    }

    // A newer connect() supersedes one still waiting for its reply: the older
    // one lets go of its own socket only, and its late end changes nothing.
    void secondConnectSupersedesTheFirst()
    {
        LogCapture log;
        const quint16 port = freePort();
        ScriptedServer slow(QHostAddress(QStringLiteral("127.0.0.2")), port); // never answers
        ScriptedServer fast(QHostAddress::LocalHost, port);
        fast.answer = QByteArray("TW_OK:fast");
        Fixture f(port);
        QUdpSocket events;
        QVERIFY(events.bind(QHostAddress::LocalHost, f.eventPort));

        std::optional<bool> first;
        runConnect(f.service.get(), QStringLiteral("127.0.0.2"), &first);
        QVERIFY(log.waitFor(QStringLiteral("Hello sent")));
        std::optional<bool> second;
        runConnect(f.service.get(), QStringLiteral("127.0.0.1"), &second);
        QTRY_VERIFY(first.has_value() && second.has_value());
        QVERIFY(!*first);
        QVERIFY(*second);
        QTRY_VERIFY(slow.client()->state() != QAbstractSocket::ConnectedState);
        QCOMPARE(int(f.service->state()), int(ConnectionState::connected));
        QCOMPARE(f.service->serverName(), QStringLiteral("fast"));

        // The first attempt's time-out would have fallen due by now.
        QSignalSpy changed(f.service.get(), &ConnectionService::changed);
        f.clock.advance(10000);
        // A move sent after it still goes out on the second connection.
        f.service->sendMove(1, 1);
        QTRY_VERIFY(events.hasPendingDatagrams());
        QCOMPARE(events.receiveDatagram().data(), QByteArray("{\"t\":\"m\",\"dx\":1.00,\"dy\":1.00}"));
        QCOMPARE(changed.count(), 0);
        QCOMPARE(f.service->serverIp(), QStringLiteral("127.0.0.1"));
        QCOMPARE(fast.client()->state(), QAbstractSocket::ConnectedState);
    }

    void connectWhileConnectedReplacesTheConnection()
    {
        const quint16 port = freePort();
        ScriptedServer a(QHostAddress(QStringLiteral("127.0.0.2")), port);
        a.answer = QByteArray("TW_OK:a");
        ScriptedServer b(QHostAddress::LocalHost, port);
        b.answer = QByteArray("TW_OK:b");
        Fixture f(port);
        QVERIFY(QCoro::waitFor(f.service->connect(QStringLiteral("127.0.0.2"))));
        QVERIFY(QCoro::waitFor(f.service->connect(QStringLiteral("127.0.0.1"))));
        QCOMPARE(f.service->serverName(), QStringLiteral("b"));
        QTRY_VERIFY(a.client()->state() != QAbstractSocket::ConnectedState);
        QCOMPARE(int(f.service->state()), int(ConnectionState::connected));
        QCOMPARE(f.sound.calls, QStringList{"disconnected"});
    }

    void disconnectWhileConnectingWins_data()
    {
        QTest::addColumn<bool>("tcpOpened");
        QTest::addColumn<int>("byeLines");
        // No event has run yet: the TCP connect is still in progress, so there
        // is no connection to say goodbye on.
        QTest::newRow("while the socket connects") << false << 0;
        QTest::newRow("while waiting for the reply") << true << 1;
    }
    void disconnectWhileConnectingWins()
    {
        QFETCH(bool, tcpOpened);
        QFETCH(int, byeLines);
        ScriptedServer desk; // never answers
        Fixture f(desk.port());
        LogCapture log;
        std::optional<bool> result;
        runConnect(f.service.get(), QStringLiteral("127.0.0.1"), &result);
        if (tcpOpened)
            QVERIFY(log.waitFor(QStringLiteral("Hello sent")));
        QCoro::waitFor(f.service->disconnect());
        QTRY_VERIFY(result.has_value());
        QVERIFY(!*result);
        f.clock.advance(10000);
        QVERIFY(test::postedEventsRan());
        QCOMPARE(int(f.service->state()), int(ConnectionState::disconnected));
        QCOMPARE(f.service->errorMessage(), QString());
        QCOMPARE(log.count(QStringLiteral("BYE")), byeLines);
        QCOMPARE(log.count(QStringLiteral("] BYE sent")), byeLines);
        if (tcpOpened)
            QTRY_VERIFY(desk.client()->state() != QAbstractSocket::ConnectedState);
        else
            QVERIFY(!log.contains(QStringLiteral("Hello sent"))); // the attempt went no further
    }

    void disposeMidConnectIsQuiet()
    {
        ScriptedServer desk; // never answers
        LogCapture log;
        std::optional<bool> result;
        {
            Fixture f(desk.port());
            runConnect(f.service.get(), QStringLiteral("127.0.0.1"), &result);
            QVERIFY(log.waitFor(QStringLiteral("Hello sent")));
            QSignalSpy changed(f.service.get(), &ConnectionService::changed);
            f.service->dispose();
            QVERIFY(log.contains(QStringLiteral("] dispose()")));
            QTRY_VERIFY(result.has_value());
            QCOMPARE(changed.count(), 0);
        } // and the service is destroyed
        QVERIFY(!*result);
        QTRY_VERIFY(desk.client()->state() != QAbstractSocket::ConnectedState);
    }

    void destroyedMidConnect()
    {
        ScriptedServer desk; // never answers
        LogCapture log;
        std::optional<bool> result;
        {
            Fixture f(desk.port());
            runConnect(f.service.get(), QStringLiteral("127.0.0.1"), &result);
            QVERIFY(log.waitFor(QStringLiteral("Hello sent")));
        }
        QTRY_VERIFY(result.has_value());
        QVERIFY(!*result);
    }
};

QTEST_GUILESS_MAIN(TestConnectionService)
#include "tst_connection_service.moc"
