// Who may control the desktop: trusted phones are admitted at once, any
// other hello is answered but waits for the person at the desktop, and the
// control port's limits hold against silent or flooding hosts.
#include "fake_clock.h"
#include "log_capture.h"
#include "platform/preferences_store.h"
#include "platform/tcp_keepalive.h"
#include "desktop/data_usage.h"
#include "desktop/server_service.h"
#include "desktop/trusted_phones.h"
#include "test_helpers.h"
#include "loopback_phone.h"

#include <QHostInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QtTest>
#include <qcoro/qcorotask.h>

using namespace tw;

namespace {

const QHostAddress kLoopback(QStringLiteral("127.0.0.1"));
const QByteArray kOk = test::helloAnswer();

using Phone = test::LoopbackPhone;

QByteArray move(int dx) { return QStringLiteral(R"({"t":"m","dx":%1,"dy":0})").arg(dx).toUtf8(); }

struct Fixture {
    DataUsage usage{Clock::system()};
    MemoryPreferencesStore preferences;
    TrustedPhones trusted{&preferences};
    QList<quint16> ports = test::freePorts(2);
    std::unique_ptr<ServerService> server;
    QList<int> moves; // dx of every delivered move
    QStringList delivered;

    explicit Fixture(Clock *clock = nullptr, std::function<void(ServerService::Options &)> tune = {})
    {
        ServerService::Options o = test::loopbackServerOptions(ports, clock, &usage);
        o.trustedPhones = &trusted;
        if (tune)
            tune(o);
        server = std::make_unique<ServerService>(o);
        QObject::connect(server.get(), &ServerService::mouseEvent, server.get(), [this](const MouseEvent &e) {
            delivered.append(MouseEvent::wireName(e.kind()));
            if (e.kind() == MouseEvent::Kind::move)
                moves.append(int(e.motion().dx));
        });
        QObject::connect(server.get(), &ServerService::clientLeft, server.get(),
                         [this] { delivered.append(QStringLiteral("left")); });
    }
    bool start(test::FakeClock *clock = nullptr)
    {
        auto task = server->start();
        // The start's own stop waits 200 ms of the clock.
        while (clock && server->state() != ServerState::waitingForClient && clock->fireNext()) {
        }
        return QTest::qWaitFor([this] { return server->state() == ServerState::waitingForClient; }, 10000);
    }
    bool connect(Phone &phone, const QString &from) { return phone.connectTo(ports[0], ports[1], QHostAddress(from)); }
    // Connects from that address and says hello: true when answered as always.
    bool greet(Phone &phone, const QString &from) { return connect(phone, from) && phone.hello() == kOk; }
    // Greets from a trusted address: true once the server counts the phone as connected.
    bool admit(Phone &phone, const QString &from)
    {
        return greet(phone, from)
            && QTest::qWaitFor([this] { return server->state() == ServerState::clientConnected; }, 10000);
    }
};

} // namespace

class TestPhoneApproval : public QObject {
    Q_OBJECT
private slots:
    void trustedAddressIsAdmittedAtOnce()
    {
        Fixture f;
        QVERIFY(f.trusted.add(QStringLiteral("127.0.0.5")));
        QSignalSpy asked(f.server.get(), &ServerService::approvalChanged);
        QVERIFY(f.start());
        Phone phone;
        QVERIFY(f.admit(phone, QStringLiteral("127.0.0.5")));
        QCOMPARE(f.server->clientAddress(), QStringLiteral("127.0.0.5"));
        phone.send(move(3));
        QTRY_COMPARE_WITH_TIMEOUT(f.moves, QList<int>{3}, 10000);
        QCOMPARE(asked.count(), 0);
        QCOMPARE(f.server->pendingApprovalAddress(), QString());
    }

    void untrustedHelloIsAnsweredAndWaits()
    {
        test::LogCapture log;
        Fixture f;
        QSignalSpy asked(f.server.get(), &ServerService::approvalChanged);
        QVERIFY(f.start());
        Phone phone;
        QVERIFY(f.connect(phone, QStringLiteral("127.0.0.6")));
        // Answered as always, so the phone's side does not change.
        QCOMPARE(phone.hello(), kOk);
        QTRY_COMPARE_WITH_TIMEOUT(f.server->pendingApprovalAddress(), QStringLiteral("127.0.0.6"), 10000);
        QCOMPARE(asked.count(), 1);
        QCOMPARE(f.server->state(), ServerState::waitingForClient);
        QCOMPARE(f.server->clientAddress(), QString());
        QCOMPARE(log.count("TW Server: 127.0.0.6 is waiting for approval — run tarnwick --trust 127.0.0.6 to allow it"), 1);

        // Its input goes nowhere while it waits...
        for (int i = 1; i <= 20; ++i)
            phone.send(move(i));
        // ...and the same phone asking again is one question and one log line.
        Phone again;
        QVERIFY(f.greet(again, QStringLiteral("127.0.0.6")));
        QVERIFY(phone.closedByServer()); // the newer connection is the one that waits
        QCOMPARE(asked.count(), 1);
        QCOMPARE(log.count("is waiting for approval"), 1);

        f.server->allowPhone(QStringLiteral("127.0.0.6"));
        QCOMPARE(f.server->state(), ServerState::clientConnected);
        QVERIFY(f.trusted.isTrusted(QStringLiteral("127.0.0.6")));
        QCOMPARE(f.preferences.value(TrustedPhones::preferenceKey).toStringList(), QStringList{"127.0.0.6"});
        again.send(move(99)); // sentinel: anything earlier would arrive first
        QTRY_COMPARE_WITH_TIMEOUT(f.moves, QList<int>{99}, 10000);
    }

    // A phone is connected; another, unknown one says hello.
    void answerDecidesWhoControls_data()
    {
        QTest::addColumn<bool>("allow");
        QTest::newRow("deny keeps the old phone") << false;
        QTest::newRow("allow lets the new one take over") << true;
    }
    void answerDecidesWhoControls()
    {
        QFETCH(bool, allow);
        Fixture f;
        QVERIFY(f.trusted.add(QStringLiteral("127.0.0.2")));
        QVERIFY(f.start());
        Phone old;
        QVERIFY(f.admit(old, QStringLiteral("127.0.0.2")));

        Phone newcomer;
        QVERIFY(f.greet(newcomer, QStringLiteral("127.0.0.3")));
        QTRY_COMPARE_WITH_TIMEOUT(f.server->pendingApprovalAddress(), QStringLiteral("127.0.0.3"), 10000);
        // Nobody was cut off, and only the old phone moves the pointer.
        for (int i = 0; i < 50; ++i)
            newcomer.send(move(1000 + i));
        old.send(move(1));
        QTRY_COMPARE_WITH_TIMEOUT(f.moves, QList<int>{1}, 10000);
        QCOMPARE(f.server->clientAddress(), QStringLiteral("127.0.0.2"));
        QCOMPARE(old.control.state(), QAbstractSocket::ConnectedState);

        if (allow) {
            f.server->allowPhone(QStringLiteral("127.0.0.3"));
            QCOMPARE(f.server->clientAddress(), QStringLiteral("127.0.0.3"));
            QVERIFY(old.closedByServer());
            newcomer.send(move(2));
            old.send(move(1001));
            QTRY_COMPARE_WITH_TIMEOUT(f.delivered, (QStringList{"m", "left", "m"}), 10000);
            QCOMPARE(f.moves, (QList<int>{1, 2}));
            QVERIFY(f.trusted.isTrusted(QStringLiteral("127.0.0.3")));
        } else {
            f.server->denyPhone(QStringLiteral("127.0.0.3"));
            QVERIFY(newcomer.closedByServer());
            QCOMPARE(newcomer.received, kOk); // and not a byte more
            old.send(move(2));
            QTRY_COMPARE_WITH_TIMEOUT(f.moves, (QList<int>{1, 2}), 10000);
            QCOMPARE(f.server->clientAddress(), QStringLiteral("127.0.0.2"));
            QCOMPARE(old.control.state(), QAbstractSocket::ConnectedState);
            QVERIFY(!f.trusted.isTrusted(QStringLiteral("127.0.0.3")));
        }
        QCOMPARE(f.server->pendingApprovalAddress(), QString());
    }

    void oneQuestionAtATime()
    {
        test::LogCapture log;
        Fixture f;
        QVERIFY(f.start());
        Phone first;
        QVERIFY(f.greet(first, QStringLiteral("127.0.0.7")));
        QTRY_COMPARE_WITH_TIMEOUT(f.server->pendingApprovalAddress(), QStringLiteral("127.0.0.7"), 10000);

        // A second unknown host cannot swap itself in behind the open question.
        Phone second;
        QVERIFY(f.greet(second, QStringLiteral("127.0.0.8")));
        QVERIFY(second.closedByServer());
        QCOMPARE(f.server->pendingApprovalAddress(), QStringLiteral("127.0.0.7"));
        // An answer about an address that is not the one waiting admits nobody.
        f.server->allowPhone(QStringLiteral("127.0.0.8"));
        QCOMPARE(f.server->state(), ServerState::waitingForClient);
        QCOMPARE(f.server->pendingApprovalAddress(), QStringLiteral("127.0.0.7"));

        // The waiting phone leaves: the question goes with it.
        QSignalSpy asked(f.server.get(), &ServerService::approvalChanged);
        first.control.disconnectFromHost();
        QTRY_COMPARE_WITH_TIMEOUT(f.server->pendingApprovalAddress(), QString(), 10000);
        QCOMPARE(asked.count(), 1);
        QCOMPARE(f.server->state(), ServerState::waitingForClient);
    }

    void forgottenPhoneMustBeAllowedAgain()
    {
        Fixture f;
        QVERIFY(f.trusted.add(QStringLiteral("127.0.0.4")));
        QVERIFY(f.start());
        {
            Phone phone;
            QVERIFY(f.admit(phone, QStringLiteral("127.0.0.4")));
            phone.control.write("TW_BYE");
            QTRY_COMPARE_WITH_TIMEOUT(f.server->state(), ServerState::waitingForClient, 10000);
        }
        QVERIFY(f.trusted.forgetAll());
        QCOMPARE(f.trusted.count(), 0);
        Phone phone;
        QVERIFY(f.greet(phone, QStringLiteral("127.0.0.4")));
        QTRY_COMPARE_WITH_TIMEOUT(f.server->pendingApprovalAddress(), QStringLiteral("127.0.0.4"), 10000);
        QCOMPARE(f.server->state(), ServerState::waitingForClient);
    }

    void trustedListIsReadAgainAtEveryHello()
    {
        // What `tarnwick --trust` writes from another process counts at the
        // phone's next hello, without a restart.
        QTemporaryDir dir;
        const QString ini = dir.filePath(QStringLiteral("prefs.ini"));
        SettingsPreferencesStore running(ini);
        TrustedPhones mine(&running);
        QVERIFY(!mine.isTrusted(QStringLiteral("10.0.0.9")));
        {
            SettingsPreferencesStore other(ini);
            TrustedPhones theirs(&other);
            QVERIFY(theirs.add(QStringLiteral("10.0.0.9")));
            QVERIFY(theirs.add(QStringLiteral("::ffff:10.0.0.10")));
        }
        QVERIFY(mine.isTrusted(QStringLiteral("10.0.0.9")));
        QCOMPARE(mine.addresses(), (QStringList{"10.0.0.9", "10.0.0.10"}));
    }

    void phoneTrustedWhileWaitingIsLetIn()
    {
        // Another process trusts the waiting address (`tarnwick --trust`):
        // at the next check the phone is admitted on its open connection.
        test::FakeClock clock;
        Fixture f(&clock);
        QVERIFY(f.start(&clock));
        Phone phone;
        QVERIFY(f.greet(phone, QStringLiteral("127.0.0.6")));
        QTRY_COMPARE_WITH_TIMEOUT(f.server->pendingApprovalAddress(), QStringLiteral("127.0.0.6"), 10000);
        clock.advance(5000);
        QCOMPARE(f.server->state(), ServerState::waitingForClient);
        MemoryPreferencesStore &shared = f.preferences; // the same store another writer updates
        shared.setValue(TrustedPhones::preferenceKey, QStringList{QStringLiteral("127.0.0.6")});
        clock.advance(1000);
        QCOMPARE(f.server->state(), ServerState::clientConnected);
        QCOMPARE(f.server->clientAddress(), QStringLiteral("127.0.0.6"));
        phone.send(move(4));
        QTRY_COMPARE_WITH_TIMEOUT(f.moves, QList<int>{4}, 10000);
    }

    void addressesAreCheckedAndNormalized_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("normalized"); // "" = refused
        QTest::newRow("plain") << "192.168.1.20" << "192.168.1.20";
        QTest::newRow("spaces") << " 10.0.0.7 " << "10.0.0.7";
        QTest::newRow("leading zeros") << "010.000.000.007" << "10.0.0.7";
        QTest::newRow("mapped") << "::ffff:10.0.0.7" << "10.0.0.7";
        QTest::newRow("part too big") << "10.0.0.256" << "";
        QTest::newRow("three parts") << "10.0.7" << "";
        QTest::newRow("hex") << "0x0a000007" << "";
        QTest::newRow("IPv6") << "fe80::1" << "";
        QTest::newRow("name") << "phone.local" << "";
        QTest::newRow("empty") << "" << "";
    }
    void addressesAreCheckedAndNormalized()
    {
        QFETCH(QString, text);
        QFETCH(QString, normalized);
        MemoryPreferencesStore store;
        TrustedPhones trusted(&store);
        QString error;
        QCOMPARE(trusted.add(text, &error), !normalized.isEmpty());
        QCOMPARE(trusted.addresses(), normalized.isEmpty() ? QStringList{} : QStringList{normalized});
        QCOMPARE(error.isEmpty(), !normalized.isEmpty());
    }

    // --- limits of the control port -----------------------------------------

    void silentConnectionIsClosedAfterTenSeconds()
    {
        test::FakeClock clock;
        test::LogCapture log;
        Fixture f(&clock);
        QVERIFY(f.trusted.add(QStringLiteral("127.0.0.1")));
        QVERIFY(f.start(&clock));
        QTcpSocket silent;
        QVERIFY(test::connectSilently(silent, f.ports[0]));
        QTRY_COMPARE_WITH_TIMEOUT(f.server->connectionsBeforeHello(), 1, 10000);
        Phone phone; // says hello at once: never closed for being late
        QVERIFY(f.greet(phone, QStringLiteral("127.0.0.1")));

        clock.advance(9999);
        f.server->checkHelloDeadlines();
        QCOMPARE(f.server->connectionsBeforeHello(), 1);
        QCOMPARE(silent.state(), QAbstractSocket::ConnectedState);

        clock.advance(1);
        QTRY_COMPARE_WITH_TIMEOUT(silent.state(), QAbstractSocket::UnconnectedState, 10000);
        QCOMPARE(f.server->connectionsBeforeHello(), 0);
        QVERIFY(log.contains("TW Server: No hello from 127.0.0.1 within 10 s — closing"));
        clock.advance(60000);
        phone.send(move(5));
        QTRY_COMPARE_WITH_TIMEOUT(f.moves, QList<int>{5}, 10000);
        QCOMPARE(f.server->state(), ServerState::clientConnected);
    }

    void seventeenthSilentConnectionIsRefused()
    {
        test::LogCapture log;
        Fixture f;
        QVERIFY(f.start());
        std::vector<std::unique_ptr<QTcpSocket>> silent;
        for (int i = 0; i < 16; ++i) {
            silent.push_back(std::make_unique<QTcpSocket>());
            QVERIFY(test::connectSilently(*silent.back(), f.ports[0]));
        }
        QTRY_COMPARE_WITH_TIMEOUT(f.server->connectionsBeforeHello(), 16, 10000);

        for (int extra = 0; extra < 3; ++extra) {
            QTcpSocket refused;
            refused.connectToHost(kLoopback, f.ports[0]);
            // Connected by the kernel, then closed by the server unread.
            QVERIFY(refused.waitForConnected(3000));
            refused.write("TW_HELLO:1");
            QTRY_COMPARE_WITH_TIMEOUT(refused.state(), QAbstractSocket::UnconnectedState, 10000);
            QCOMPARE(refused.readAll(), QByteArray());
        }
        QCOMPARE(log.count("Too many connections without a hello (16)"), 1);
        QCOMPARE(f.server->connectionsBeforeHello(), 16);

        // One of them says hello: there is room again, and a later burst is
        // logged again.
        silent.front()->write("TW_HELLO:1");
        QTRY_COMPARE_WITH_TIMEOUT(f.server->connectionsBeforeHello(), 15, 10000);
        Phone phone;
        QVERIFY(f.greet(phone, QStringLiteral("127.0.0.9")));
        QTcpSocket fits;
        QVERIFY(test::connectSilently(fits, f.ports[0]));
        QTRY_COMPARE_WITH_TIMEOUT(f.server->connectionsBeforeHello(), 16, 10000);
        QTcpSocket refused;
        QVERIFY(test::connectSilently(refused, f.ports[0]));
        QTRY_COMPARE_WITH_TIMEOUT(refused.state(), QAbstractSocket::UnconnectedState, 10000);
        QCOMPARE(log.count("Too many connections without a hello (16)"), 2);
    }

    void floodOnTheControlPortIsCut()
    {
        test::LogCapture log;
        Fixture f;
        QVERIFY(f.trusted.add(QStringLiteral("127.0.0.1")));
        QVERIFY(f.start());
        QTcpSocket flood;
        QVERIFY(test::connectSilently(flood, f.ports[0]));
        const QByteArray data(1024 * 1024, 'A');
        flood.write(data);
        QTRY_COMPARE_WITH_TIMEOUT(flood.state(), QAbstractSocket::UnconnectedState, 10000);
        QVERIFY(log.contains("TW Server: Control connection from 127.0.0.1 sent over 65536 bytes — closing"));
        // What was logged of it is short: the start of each chunk and a count.
        for (const QString &line : log.matching(QStringLiteral("TW Server: TCP received: A")))
            QVERIFY2(line.size() < 300, qPrintable(line.left(300)));
        QVERIFY(f.usage.receivedBytes() <= 2 * 65536);

        // A well-behaved phone is served as before.
        Phone phone;
        QVERIFY(f.admit(phone, QStringLiteral("127.0.0.1")));
    }

    void oversizeDatagramIsDropped_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("taken");
        QTest::newRow("at the limit") << 1024 << true;
        QTest::newRow("one byte over") << 1025 << false;
        QTest::newRow("far over") << 60000 << false;
    }
    void oversizeDatagramIsDropped()
    {
        // IPv4 cannot carry a 64 KiB datagram, so the limit is lowered here
        // to reach it; the check is the same.
        QFETCH(int, size);
        QFETCH(bool, taken);
        Fixture f(nullptr, [](ServerService::Options &o) { o.maxDatagramBytes = 1024; });
        QVERIFY(f.trusted.add(QStringLiteral("127.0.0.1")));
        QVERIFY(f.start());
        Phone phone;
        QVERIFY(f.admit(phone, QStringLiteral("127.0.0.1")));
        // A valid move, padded with white space to the size.
        QByteArray big = move(7);
        big.insert(1, QByteArray(size - big.size(), ' '));
        QCOMPARE(big.size(), size);
        QVERIFY(MouseEvent::decode(big).has_value());
        phone.send(big);
        phone.send(move(8));
        QTRY_VERIFY_WITH_TIMEOUT(f.moves.contains(8), 10000);
        QCOMPARE(f.moves, taken ? (QList<int>{7, 8}) : (QList<int>{8}));
    }

    void controlConnectionsKeepAlive()
    {
        // The server's side of the phone's connection probes a silent peer:
        // ss shows the keep-alive timer on the accepted socket.
        const QString ss = test::requireProgram(QStringLiteral("ss"));
        if (ss.isEmpty())
            return;
        Fixture f;
        QVERIFY(f.trusted.add(QStringLiteral("127.0.0.1")));
        QVERIFY(f.start());
        Phone phone;
        QVERIFY(f.greet(phone, QStringLiteral("127.0.0.1")));
        const QString out = test::runProgram(
            ss, {QStringLiteral("-tnoH"), QStringLiteral("state"), QStringLiteral("established"), QStringLiteral("( sport = :%1 )").arg(f.ports[0])});
        QVERIFY2(out.contains(QLatin1String("timer:(keepalive,")), qPrintable(out));
    }

    void keepAliveTimings()
    {
        QTcpServer listener;
        QVERIFY(listener.listen(kLoopback, 0));
        QTcpSocket client;
        client.connectToHost(kLoopback, listener.serverPort());
        QVERIFY(client.waitForConnected(3000));
        QVERIFY(enableKeepAlive(&client));
        bool on = false;
        int idle = 0, interval = 0, probes = 0;
        QVERIFY(readKeepAlive(client.socketDescriptor(), &on, &idle, &interval, &probes));
        QVERIFY(on);
        QCOMPARE(idle, 30);
        // The peer is given up about 30 s after the first unanswered probe.
        QCOMPARE(interval * probes, 30);
    }
};

QTEST_GUILESS_MAIN(TestPhoneApproval)
#include "tst_phone_approval.moc"
