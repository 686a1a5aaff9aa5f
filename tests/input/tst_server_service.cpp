#include "fake_clock.h"
#include "log_capture.h"
#include "services/data_usage.h"
#include "services/server_service.h"
#include "test_helpers.h"

#include <QHostInfo>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QtTest>
#include <qcoro/qcorotask.h>
#include <sys/socket.h>

using namespace tw;

namespace tw {
char *toString(const ServerState &state)
{
    return qstrdup(qPrintable(serverStateName(state)));
}
} // namespace tw

namespace {

const QHostAddress kLoopback(QStringLiteral("127.0.0.1"));

// A phone on loopback: the control connection and an event socket.
struct Phone {
    QTcpSocket control;
    QUdpSocket events;
    quint16 eventPort = 0;

    bool connectTo(quint16 controlPort, quint16 udpPort, const QHostAddress &from = kLoopback)
    {
        eventPort = udpPort;
        if (!events.bind(from, 0))
            return false;
        control.connectToHost(kLoopback, controlPort);
        return control.waitForConnected(2000);
    }
    QByteArray hello()
    {
        control.write("TW_HELLO:1");
        control.flush();
        // Spin the event loop: the server runs on this thread too.
        const QByteArray expected = "TW_OK:" + QHostInfo::localHostName().toUtf8();
        QByteArray reply;
        QTest::qWaitFor([&] {
            reply += control.readAll();
            return reply.size() >= expected.size() || control.state() != QAbstractSocket::ConnectedState;
        }, 3000);
        return reply;
    }
    void send(const QByteArray &datagram) { events.writeDatagram(datagram, kLoopback, eventPort); }
};

struct Fixture {
    DataUsage usage{Clock::system()};
    QList<quint16> ports = test::freePorts(2);
    std::unique_ptr<ServerService> server;
    QList<MouseEvent> events;

    explicit Fixture(Clock *clock = nullptr)
    {
        ServerService::Options o;
        o.controlPort = ports[0];
        o.eventPort = ports[1];
        o.bindAddress = kLoopback;
        o.clock = clock;
        o.dataUsage = &usage;
        o.interfaceAddresses = [] { return QList<QList<QHostAddress>>{{QHostAddress("192.168.1.20")}}; };
        server = std::make_unique<ServerService>(o);
        QObject::connect(server.get(), &ServerService::mouseEvent, server.get(),
                         [this](const MouseEvent &e) { events.append(e); });
    }
    bool start()
    {
        QCoro::waitFor(server->start());
        return server->state() == ServerState::waitingForClient;
    }
    // Connects the phone, says hello and waits until the server counts it.
    bool handshake(Phone &phone)
    {
        return phone.connectTo(ports[0], ports[1]) && phone.hello().startsWith("TW_OK:")
            && QTest::qWaitFor([this] { return server->state() == ServerState::clientConnected; }, 3000);
    }
};

} // namespace

class TestServerService : public QObject {
    Q_OBJECT
private slots:
    void handshakeAndEvents()
    {
        test::LogCapture log;
        Fixture f;
        QSignalSpy changed(f.server.get(), &ServerService::changed);
        QVERIFY(f.start());
        QCOMPARE(f.server->localIP(), QStringLiteral("192.168.1.20"));
        QVERIFY(log.contains("TW Server: Listening on 192.168.1.20"));

        Phone phone;
        QVERIFY(phone.connectTo(f.ports[0], f.ports[1]));
        const QByteArray reply = phone.hello();
        QCOMPARE(reply, ("TW_OK:" + QHostInfo::localHostName()).toUtf8());
        QTRY_COMPARE(f.server->state(), ServerState::clientConnected);
        QCOMPARE(f.server->clientAddress(), QStringLiteral("127.0.0.1"));
        QVERIFY(log.contains("TW Server: Handshake OK with 127.0.0.1"));
        QVERIFY(log.contains("TW Server: TCP received: TW_HELLO:1"));

        const QByteArray move = R"({"t":"m","dx":1.50,"dy":-2.00})";
        const QByteArray key = R"({"t":"k","key":"c","mod":["win"]})";
        phone.send(move);
        phone.send(key);
        QTRY_COMPARE(f.events.size(), 2);
        QCOMPARE(f.events[0].t, QStringLiteral("m"));
        QCOMPARE(f.events[0].dx, 1.5);
        QCOMPARE(f.events[1].mod, QStringList{"win"});

        // Counted: the hello, the answer and both datagrams.
        QCOMPARE(f.usage.sentBytes(), qint64(reply.size()));
        QCOMPARE(f.usage.receivedBytes(), qint64(strlen("TW_HELLO:1") + move.size() + key.size()));
        QVERIFY(changed.count() >= 3); // starting, waitingForClient, clientConnected
    }

    void goodbyeVariants_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<bool>("leaves");
        QTest::newRow("plain") << QByteArray("TW_BYE") << true;
        QTest::newRow("white space around") << QByteArray("  TW_BYE \r\n") << true;
        QTest::newRow("trailing character") << QByteArray("TW_BYE!") << false;
        QTest::newRow("other text") << QByteArray("HELLO") << false;
        QTest::newRow("not utf-8") << QByteArray("TW_\xff\xfe") << false;
        QTest::newRow("byte-order mark first") << QByteArray("\xef\xbb\xbfTW_BYE") << false;
    }
    void goodbyeVariants()
    {
        QFETCH(QByteArray, message);
        QFETCH(bool, leaves);
        test::LogCapture log;
        Fixture f;
        QVERIFY(f.start());
        Phone phone;
        QVERIFY(f.handshake(phone));
        phone.control.write(message);
        phone.control.flush();
        if (leaves) {
            QTRY_COMPARE(f.server->state(), ServerState::waitingForClient);
            QVERIFY(log.contains("TW Server: Client sent BYE"));
            QVERIFY(log.contains("TW Server: Client disconnected — resetting for next connection"));
            QCOMPARE(f.server->clientAddress(), QString());
            // Later datagrams from the same address are ignored.
            phone.send(R"({"t":"m","dx":1,"dy":1})");
            QTest::qWait(100);
            QCOMPARE(f.events.size(), 0);
        } else {
            QTest::qWait(150);
            QCOMPARE(f.server->state(), ServerState::clientConnected);
            phone.send(R"({"t":"c"})");
            QTRY_COMPARE(f.events.size(), 1);
        }
    }

    void connectionEndAndStrayConnections()
    {
        test::LogCapture log;
        Fixture f;
        QVERIFY(f.start());
        // A connection that never says hello changes nothing but a log line.
        QTcpSocket stray;
        stray.connectToHost(kLoopback, f.ports[0]);
        QVERIFY(stray.waitForConnected(2000));
        QVERIFY(log.waitFor("TW Server: TCP connection from 127.0.0.1"));
        QCOMPARE(f.server->state(), ServerState::waitingForClient);
        stray.disconnectFromHost();
        QVERIFY(log.waitFor("TW Server: Client disconnected"));
        QCOMPARE(f.server->state(), ServerState::waitingForClient);

        Phone phone;
        QVERIFY(f.handshake(phone));
        phone.control.abort(); // the phone vanishes without a goodbye
        QTRY_COMPARE(f.server->state(), ServerState::waitingForClient);
        QCOMPARE(f.server->clientAddress(), QString());
    }

    void okThatCannotBeSentDropsThePhone()
    {
        test::LogCapture log;
        Fixture f;
        QVERIFY(f.start());
        Phone phone;
        QVERIFY(phone.connectTo(f.ports[0], f.ports[1]));
        QVERIFY(log.waitFor("TW Server: TCP connection from 127.0.0.1"));
        // The phone says hello and resets the connection before the answer
        // can go out: writing the answer fails.
        phone.control.write("TW_HELLO:1");
        phone.control.flush();
        const linger reset{1, 0};
        QVERIFY(::setsockopt(int(phone.control.socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset) == 0);
        phone.control.abort();

        QVERIFY(log.waitFor("TW Server: TCP received: TW_HELLO:1"));
        QVERIFY(log.waitFor("TW Server: Failed to send OK: "));
        QTRY_COMPARE(f.server->state(), ServerState::waitingForClient);
        QCOMPARE(f.server->clientAddress(), QString());
        QVERIFY(!log.contains("TW Server: Handshake OK"));
        QVERIFY(log.contains("TW Server: Client disconnected — resetting for next connection"));
    }

    void secondPhoneCutsOffFirst()
    {
        test::LogCapture log;
        Fixture f;
        QVERIFY(f.start());
        Phone first;
        QVERIFY(f.handshake(first));

        Phone second;
        QVERIFY(second.connectTo(f.ports[0], f.ports[1]));
        QVERIFY(log.waitFor("TW Server: New connection while client active — dropping old"));
        QTRY_COMPARE(first.control.state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(f.server->state(), ServerState::clientConnected);
        QCOMPARE(f.server->clientAddress(), QString());
        // Until the second phone says hello, nobody's datagrams count.
        first.send(R"({"t":"c"})");
        second.send(R"({"t":"c"})");
        QTest::qWait(100);
        QCOMPARE(f.events.size(), 0);

        QVERIFY(second.hello().startsWith("TW_OK:"));
        QTRY_COMPARE(f.server->clientAddress(), QStringLiteral("127.0.0.1"));
        second.send(R"({"t":"u"})");
        QTRY_COMPARE(f.events.size(), 1);
        QCOMPARE(f.events[0].t, QStringLiteral("u"));
    }

    void datagramAddressCheck()
    {
        Fixture f;
        QVERIFY(f.start());
        Phone phone;
        QVERIFY(f.handshake(phone));

        QUdpSocket otherPort;                      // same IP, another source port
        QVERIFY(otherPort.bind(kLoopback, 0));
        QUdpSocket intruder;                       // another address on loopback
        QVERIFY(intruder.bind(QHostAddress("127.0.0.2"), 0));
        intruder.writeDatagram(R"({"t":"c","btn":"right"})", kLoopback, f.ports[1]);
        otherPort.writeDatagram(R"({"t":"c","btn":"middle"})", kLoopback, f.ports[1]);
        QTRY_COMPARE(f.events.size(), 1);
        QTest::qWait(100);
        QCOMPARE(f.events.size(), 1);
        QCOMPARE(f.events[0].btn.value(), QStringLiteral("middle"));
    }

    void parseErrorsAreLoggedAndSkipped()
    {
        test::LogCapture log;
        Fixture f;
        QVERIFY(f.start());
        Phone phone;
        QVERIFY(f.handshake(phone));
        const qint64 before = f.usage.receivedBytes();
        for (const QByteArray &bad : {QByteArray("{\"t\":\"\xc3\x28\"}"), QByteArray("{nope"), QByteArray("[1]"),
                                      QByteArray(R"({"dx":1})"), QByteArray(R"({"t":"m","dx":"1"})")})
            phone.send(bad);
        const QByteArray unknown = R"({"t":"zz"})"; // decoded and published, nothing more
        const QByteArray move = R"({"t":"m","dx":2,"dy":0})";
        phone.send(unknown);
        phone.send(move);
        QTRY_COMPARE(f.events.size(), 2);
        QCOMPARE(log.count("[TW-SERVER] UDP parse error: "), 5);
        QCOMPARE(f.events[0].t, QStringLiteral("zz"));
        QCOMPARE(f.server->state(), ServerState::clientConnected);
        // Only decoded datagrams are counted.
        QCOMPARE(f.usage.receivedBytes() - before, qint64(unknown.size() + move.size()));
    }

    void burstIsReadInBatchesWithoutLoss()
    {
        Fixture f;
        QVERIFY(f.start());
        Phone phone;
        QVERIFY(f.handshake(phone));
        const quint64 notificationsBefore = f.server->readNotifications();
        // All 300 are queued in the socket before the server's loop sees any.
        for (int i = 0; i < 300; ++i)
            phone.send(QStringLiteral(R"({"t":"m","dx":%1,"dy":0})").arg(i).toUtf8());
        QTRY_COMPARE(f.events.size(), 300);
        for (int i = 0; i < 300; ++i)
            QCOMPARE(f.events[i].dx, double(i));
        QCOMPARE(f.server->largestBatch(), 128);
        QVERIFY(f.server->readNotifications() - notificationsBefore >= 3);
    }

    void busyPortRetriesThenError()
    {
        test::FakeClock clock;
        test::LogCapture log;
        Fixture f(&clock);
        QTcpServer holder;
        QVERIFY(holder.listen(kLoopback, f.ports[0]));

        QList<ServerState> states;
        connect(f.server.get(), &ServerService::changed, this, [&] {
            if (states.isEmpty() || states.last() != f.server->state())
                states.append(f.server->state());
        });
        const qint64 t0 = clock.monotonicMs();
        auto task = f.server->start();
        while (f.server->state() != ServerState::error && clock.fireNext()) {
        }
        QCOMPARE(f.server->state(), ServerState::error);
        QCOMPARE(f.server->errorMessage(),
                 QStringLiteral("Port 52001 is still in use.\nWait a few seconds and tap Restart, or reboot the app."));
        // Five waits of 500 to 2500 ms and six 200 ms stops.
        QCOMPARE(clock.monotonicMs() - t0, qint64(8700));
        for (int n = 1; n <= 5; ++n)
            QVERIFY2(log.contains(QStringLiteral("TW Server: Port busy (attempt %1/5) — retrying in %2ms...").arg(n).arg(500 * n)),
                     qPrintable(QString::number(n)));
        QVERIFY(!log.contains("attempt 6/5"));
        QList<ServerState> expected;
        for (int i = 0; i < 6; ++i)
            expected << ServerState::starting << ServerState::stopped;
        expected.removeLast();
        expected << ServerState::error;
        QCOMPARE(states, expected);

        // The user frees the port and presses Start.
        holder.close();
        auto restart = f.server->start();
        while (f.server->state() != ServerState::waitingForClient && clock.fireNext()) {
        }
        QCOMPARE(f.server->state(), ServerState::waitingForClient);
        QCOMPARE(f.server->errorMessage(), QString());
    }

    void busyEventPortAlsoReportsControlPortText()
    {
        test::FakeClock clock;
        Fixture f(&clock);
        QUdpSocket holder;
        QVERIFY(holder.bind(kLoopback, f.ports[1]));
        auto task = f.server->start();
        while (f.server->state() != ServerState::error && clock.fireNext()) {
        }
        QVERIFY(f.server->errorMessage().startsWith("Port 52001 is still in use."));
    }

    void otherBindErrorIsNotRetried()
    {
        test::LogCapture log;
        ServerService::Options o;
        o.bindAddress = QHostAddress("240.0.0.1"); // reserved, never an address of this machine
        o.controlPort = test::freePort();
        o.eventPort = test::freePort();
        DataUsage usage(Clock::system());
        o.dataUsage = &usage;
        ServerService server(o);
        QCoro::waitFor(server.start());
        QCOMPARE(server.state(), ServerState::error);
        QVERIFY(server.errorMessage().startsWith("Failed to start server.\n"));
        QVERIFY(server.errorMessage().size() > int(strlen("Failed to start server.\n")));
        QVERIFY(!log.contains("Port busy"));
    }

    void stopClosesEverything()
    {
        Fixture f;
        QVERIFY(f.start());
        Phone phone;
        QVERIFY(f.handshake(phone));
        QCoro::waitFor(f.server->stop());
        QCOMPARE(f.server->state(), ServerState::stopped);
        QCOMPARE(f.server->clientAddress(), QString());
        QTRY_COMPARE(phone.control.state(), QAbstractSocket::UnconnectedState);
        QTcpSocket probe;
        probe.connectToHost(kLoopback, f.ports[0]);
        QVERIFY(!probe.waitForConnected(1000));
        // And the ports can be bound again at once.
        QVERIFY(f.start());
    }

    void stopWithAStrayConnectionGoesStraightToStopped()
    {
        test::LogCapture log;
        Fixture f;
        QVERIFY(f.start());
        QTcpSocket stray; // connected, never says anything
        stray.connectToHost(kLoopback, f.ports[0]);
        QVERIFY(stray.waitForConnected(2000));
        QVERIFY(log.waitFor("TW Server: TCP connection from 127.0.0.1"));
        Phone phone;
        QVERIFY(f.handshake(phone));

        QList<ServerState> states;
        connect(f.server.get(), &ServerService::changed, this, [&] { states << f.server->state(); });
        log.clear();
        QCoro::waitFor(f.server->stop());
        QCOMPARE(states, QList<ServerState>{ServerState::stopped});
        QVERIFY(!log.contains("Client disconnected"));
        QTRY_COMPARE(stray.state(), QAbstractSocket::UnconnectedState);
    }

    void disposeSilencesListeners()
    {
        Fixture f;
        QVERIFY(f.start());
        Phone phone;
        QVERIFY(f.handshake(phone));
        phone.send(R"({"t":"c"})");
        QSignalSpy changed(f.server.get(), &ServerService::changed);
        f.server->dispose();
        QTest::qWait(400);
        QCOMPARE(f.events.size(), 0);
        QCOMPARE(changed.count(), 0);
        QTcpSocket probe;
        probe.connectToHost(kLoopback, f.ports[0]);
        QVERIFY(!probe.waitForConnected(1000));
    }

    void chooseLocalIP_data()
    {
        using L = QList<QList<QHostAddress>>;
        QTest::addColumn<L>("interfaces");
        QTest::addColumn<QString>("chosen");
        QTest::newRow("192.168 wins") << L{{QHostAddress("172.16.0.5")}, {QHostAddress("192.168.0.9")}} << "192.168.0.9";
        QTest::newRow("10 wins") << L{{QHostAddress("fd00::1"), QHostAddress("10.1.2.3")}} << "10.1.2.3";
        QTest::newRow("equal rank, earlier wins") << L{{QHostAddress("10.0.0.1")}, {QHostAddress("192.168.1.1")}} << "10.0.0.1";
        QTest::newRow("only 172.16: first of first") << L{{QHostAddress("172.16.4.4"), QHostAddress("172.16.5.5")}, {QHostAddress("172.17.0.1")}} << "172.16.4.4";
        QTest::newRow("ipv6 only") << L{{QHostAddress("2001:db8::5")}} << "2001:db8::5";
        QTest::newRow("none") << L{} << "0.0.0.0";
    }
    void chooseLocalIP()
    {
        QFETCH(QList<QList<QHostAddress>>, interfaces);
        QFETCH(QString, chosen);
        QCOMPARE(ServerService::chooseLocalIP(interfaces), chosen);
    }
};

QTEST_GUILESS_MAIN(TestServerService)
#include "tst_server_service.moc"
