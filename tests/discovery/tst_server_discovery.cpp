// The phone's server discovery against the real responder on loopback, with
// time on a fake clock. Every probe stays on 127.0.0.0/8: the interface list
// is injected and the limited broadcast is replaced by 127.0.0.1.
#include "fake_clock.h"
#include "log_capture.h"
#include "protocol/discovery.h"
#include "desktop/discovery_service.h"
#include "phone/server_discovery_service.h"
#include "test_helpers.h"

#include <QHostInfo>
#include <QNetworkInterface>
#include <QSignalSpy>
#include <QUdpSocket>
#include <QtTest>

using namespace tw;
using namespace tw::test;

namespace {

ServerDiscoveryService::Options loopbackOptions(FakeClock *clock, quint16 responderPort,
                                                QList<QHostAddress> interfaces = {})
{
    ServerDiscoveryService::Options o;
    o.probePort = responderPort;
    o.clock = clock;
    o.interfaceAddresses = [interfaces](QString *) { return std::optional<QList<QHostAddress>>(interfaces); };
    o.limitedBroadcast = QStringLiteral("127.0.0.1");
    return o;
}

QString localId()
{
    return QHostInfo::localHostName() + QStringLiteral("@127.0.0.1");
}

qint64 lastSeenMs(const ServerDiscoveryService &d)
{
    return d.servers().isEmpty() ? -1 : d.servers().first().lastSeen.toMSecsSinceEpoch();
}

// Steps the clock one second at a time until the list is empty; returns how
// long after `since` (wall ms) that happened, or -1.
qint64 msUntilDropped(FakeClock &clock, const ServerDiscoveryService &d, qint64 since, qint64 limitMs = 60000)
{
    while (clock.wallMs() - since < limitMs) {
        clock.advance(1000);
        if (d.servers().isEmpty())
            return clock.wallMs() - since;
    }
    return -1;
}

// A desktop that was found once and then fell silent.
struct SeenThenSilent {
    FakeClock clock;
    const quint16 port = freePort();
    DiscoveryService responder{port};
    ServerDiscoveryService d{loopbackOptions(&clock, port)};

    bool run()
    {
        responder.start(nullptr);
        d.start();
        const bool found = QTest::qWaitFor([this] { return d.servers().size() == 1; }, 5000);
        responder.stop();
        return found;
    }
};

} // namespace

class TestServerDiscovery : public QObject {
    Q_OBJECT

private slots:
    void findsTheResponderAndStartsTimers()
    {
        LogCapture log;
        FakeClock clock;
        const quint16 port = freePort();
        DiscoveryService responder(port);
        responder.start([] { return false; });

        ServerDiscoveryService d(loopbackOptions(&clock, port));
        QSignalSpy changed(&d, &ServerDiscoveryService::changed);
        d.start();
        QVERIFY(d.hasSocket());
        QTRY_COMPARE(d.servers().size(), 1);
        QVERIFY(changed.count() >= 1);
        const DiscoveredServer s = d.servers().first();
        QCOMPARE(s.id, localId());
        QCOMPARE(s.name, QHostInfo::localHostName());
        QCOMPARE(s.address, QStringLiteral("127.0.0.1"));
        QCOMPARE(s.platform, discovery::localPlatform());
        QVERIFY(!s.running);
        QCOMPARE(s.lastSeen.toMSecsSinceEpoch(), clock.wallMs());

        QVERIFY(!log.contains(QStringLiteral("fully started")));
        clock.advance(800); // the second and third bursts
        QVERIFY(log.contains(QStringLiteral("ServerDiscovery: fully started")));
        QVERIFY(log.contains(QStringLiteral("ServerDiscovery: socket bound on port %1").arg(d.localPort())));
        QVERIFY(log.contains(QStringLiteral("ServerDiscovery: broadcast targets=[127.0.0.1], iOS sweep hosts=0")));
        QCOMPARE(clock.activeTimerCount(), 2); // probe and offline
        QCOMPARE(d.sweepStatus(), QStringLiteral("Broadcast: 127.0.0.1"));
    }

    void silentServerDroppedAfter21To26Seconds()
    {
        SeenThenSilent f;
        QVERIFY(f.run());
        auto &clock = f.clock;
        auto &d = f.d;
        const qint64 last = lastSeenMs(d);
        clock.advance(800);

        QSignalSpy changed(&d, &ServerDiscoveryService::changed);
        const qint64 after = msUntilDropped(clock, d, last);
        QVERIFY2(after >= 21000 && after <= 26000, qPrintable(QString::number(after)));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(d.missCount(localId()), 0);
    }

    void replyResetsTheMissCount()
    {
        SeenThenSilent f;
        QVERIFY(f.run());
        auto &clock = f.clock;
        auto &d = f.d;
        clock.advance(800);
        while (d.missCount(localId()) < 2)
            clock.advance(1000);
        QCOMPARE(d.servers().size(), 1);

        // The server answers the next periodic probe.
        f.responder.start(nullptr);
        const qint64 before = lastSeenMs(d);
        for (int i = 0; i < 20 && lastSeenMs(d) == before && d.servers().size() == 1; ++i) {
            clock.advance(500);
            // The reply travels over a real socket.
            (void)QTest::qWaitFor([&] { return lastSeenMs(d) != before; }, 20);
        }
        QVERIFY(lastSeenMs(d) > before);
        QCOMPARE(d.servers().size(), 1);
        QCOMPARE(d.missCount(localId()), 0);
        f.responder.stop();

        // Counting starts from scratch: a full 21 to 26 s again.
        const qint64 after = msUntilDropped(clock, d, lastSeenMs(d));
        QVERIFY2(after >= 21000 && after <= 26000, qPrintable(QString::number(after)));
    }

    void repliesReplaceRecordsAndParseErrorsChangeNothing()
    {
        LogCapture log;
        FakeClock clock;
        ServerDiscoveryService d(loopbackOptions(&clock, freePort()));
        d.start();
        clock.advance(800);
        QUdpSocket desktop;
        QVERIFY(desktop.bind(QHostAddress::LocalHost, 0));
        auto reply = [&](const QByteArray &datagram) {
            desktop.writeDatagram(datagram, QHostAddress::LocalHost, d.localPort());
        };
        QSignalSpy changed(&d, &ServerDiscoveryService::changed);

        reply(discovery::replyDatagram("a", "linux", 52001, true));
        QTRY_COMPARE(d.servers().size(), 1);
        clock.advance(1000);
        reply(discovery::replyDatagram("b", "macos", 52001, true));
        QTRY_COMPARE(d.servers().size(), 2);
        QCOMPARE(d.servers().first().name, QStringLiteral("b")); // newest first
        clock.advance(1000);
        reply(discovery::replyDatagram("a", "linux", 52001, false));
        QTRY_COMPARE(d.servers().first().name, QStringLiteral("a"));
        QCOMPARE(d.servers().size(), 2);
        QVERIFY(!d.servers().first().running);
        QCOMPARE(changed.count(), 3);

        reply("TW_SERVER:{\"name\":\"b\",\"port\":\"52001\"}");
        reply("TW_SERVER:{\"name\":");
        reply("something else");
        QTRY_COMPARE(log.count(QStringLiteral("ServerDiscovery: parse error: ")), 2);
        QCOMPARE(d.servers().size(), 2);
        QCOMPARE(changed.count(), 3);
    }

    void rebindBackoff()
    {
        LogCapture log;
        FakeClock clock;
        auto options = loopbackOptions(&clock, freePort());
        // A reserved address no interface here carries: every bind fails.
        options.bindAddress = QHostAddress(QStringLiteral("240.0.0.1"));
        QVERIFY2(!QNetworkInterface::allAddresses().contains(options.bindAddress),
                 "240.0.0.1 is assigned on this machine; the test needs an address that is not");
        ServerDiscoveryService d(options);
        d.start();
        QVERIFY(!d.hasSocket());
        QVERIFY(log.contains(QStringLiteral("ServerDiscovery: FAILED TO START: ")));

        QList<qint64> gaps;
        for (int i = 0; i < 8; ++i) {
            const qint64 t = clock.monotonicMs();
            QVERIFY(clock.fireNext());
            gaps.append(clock.monotonicMs() - t);
        }
        QCOMPARE(gaps, (QList<qint64>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
        QCOMPARE(log.count(QStringLiteral("ServerDiscovery: bind failed — rebinding in 1000ms")), 1);
        QCOMPARE(log.count(QStringLiteral("ServerDiscovery: bind failed — rebinding in 30000ms")), 4);
        QCOMPARE(clock.activeTimerCount(), 1); // only the pending rebind

        // An explicit start begins the backoff anew.
        d.start();
        QCOMPARE(log.count(QStringLiteral("rebinding in 1000ms")), 2);
        QCOMPARE(clock.activeTimerCount(), 1);
    }

    void startTwiceLeavesOneSocketAndOnePairOfTimers()
    {
        LogCapture log;
        FakeClock clock;
        ServerDiscoveryService d(loopbackOptions(&clock, freePort()));
        d.start();
        clock.advance(200);
        d.start();
        d.start();
        clock.advance(2000);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(d.findChildren<QUdpSocket *>().size(), 1);
        QCOMPARE(clock.activeTimerCount(), 2);
        QCOMPARE(log.count(QStringLiteral("fully started")), 1);
        QCOMPARE(log.count(QStringLiteral("socket bound on port")), 3);
        QCOMPARE(d.generation(), quint64(3));
    }

    void silenceOf90SecondsRestartsOnce()
    {
        LogCapture log;
        SeenThenSilent f;
        QVERIFY(f.run());
        auto &clock = f.clock;
        auto &d = f.d;
        // Offline checks run at 5.8, 10.8, … s after the last reply.
        clock.advance(90000);
        QCOMPARE(log.count(QStringLiteral("no packets for 90 s")), 0);
        clock.advance(6000);
        const QString line = QStringLiteral(
            "ServerDiscovery: no packets for 90 s though servers were seen before — rebinding socket");
        QCOMPARE(log.count(line), 1);
        QCOMPARE(d.generation(), quint64(2));
        clock.advance(300000);
        QCOMPARE(log.count(line), 1);
        QVERIFY(d.hasSocket());
    }

    void socketErrorsAreCountedAndRateLimited()
    {
        LogCapture log;
        FakeClock clock;
        ServerDiscoveryService d(loopbackOptions(&clock, freePort()));
        d.start();
        clock.advance(800);
        const auto sockets = d.findChildren<QUdpSocket *>();
        QCOMPARE(sockets.size(), 1);
        for (int i = 0; i < 60; ++i)
            emit sockets.first()->errorOccurred(QAbstractSocket::NetworkError);
        QCOMPARE(d.streamErrorCount(), 60);
        const QStringList lines = log.matching(QStringLiteral("(non-fatal, ignored; "));
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines[0].endsWith(QStringLiteral("(non-fatal, ignored; 1 so far)")));
        QVERIFY(lines[1].endsWith(QStringLiteral("(non-fatal, ignored; 25 so far)")));
        QVERIFY(lines[2].endsWith(QStringLiteral("(non-fatal, ignored; 50 so far)")));
        QVERIFY(d.hasSocket());
        QCOMPARE(clock.activeTimerCount(), 2); // no rebind
    }

    void seedsAreCappedAtEight()
    {
        FakeClock clock;
        ServerDiscoveryService d(loopbackOptions(&clock, freePort()));
        QStringList nine;
        for (int i = 1; i <= 9; ++i)
            nine.append(QStringLiteral("127.0.%1.1").arg(i));
        d.applyKnownServers(nine.mid(0, 3));
        d.applyKnownServers({QStringLiteral("  127.0.1.1 "), QString(), QStringLiteral("   ")}); // known: no reorder
        d.applyKnownServers(nine.mid(3));
        QCOMPARE(d.seeds(), nine.mid(1));
        QCOMPARE(d.sweepHosts().size(), 8 * 254);
    }

    void sweepStatusFollowsTheSeeds_data()
    {
        QTest::addColumn<QStringList>("interfaces");
        QTest::addColumn<QStringList>("seeds");
        QTest::addColumn<QString>("status");
        // A name cannot be probed: it is not kept, and nothing changes.
        QTest::newRow("host-name seed") << QStringList{"192.168.1.34"} << QStringList{"studio.local"}
                                        << "Broadcast: 127.0.0.1";
        QTest::newRow("one saved address") << QStringList{"192.168.1.34"} << QStringList{"192.168.1.20"}
                                           << "Sweeping 192.168.1.0/24 (0/254)";
        QTest::newRow("same network twice") << QStringList{} << QStringList{"192.168.1.20", "192.168.1.77"}
                                            << "Sweeping 192.168.1.0/24 (0/254)";
    }
    void sweepStatusFollowsTheSeeds()
    {
        QFETCH(QStringList, interfaces);
        QFETCH(QStringList, seeds);
        QFETCH(QString, status);
        QList<QHostAddress> addresses;
        for (const QString &a : interfaces)
            addresses.append(QHostAddress(a));
        FakeClock clock;
        // Not started: no socket, so nothing is sent to these addresses.
        ServerDiscoveryService d(loopbackOptions(&clock, freePort(), addresses));
        d.applyKnownServers(seeds);
        QVERIFY(!d.hasSocket());
        QCOMPARE(d.sweepStatus(), status);
    }

    void failingInterfaceListFallsBackToLimitedBroadcast()
    {
        LogCapture log;
        FakeClock clock;
        auto options = loopbackOptions(&clock, freePort());
        options.interfaceAddresses = [](QString *error) {
            *error = QStringLiteral("no interfaces today");
            return std::optional<QList<QHostAddress>>();
        };
        ServerDiscoveryService d(options);
        d.applyKnownServers({QStringLiteral("127.0.0.9")});
        QVERIFY(log.contains(QStringLiteral("ServerDiscovery: could not compute network targets: no interfaces today")));
        QCOMPARE(d.broadcastTargets(), QStringList{"127.0.0.1"});
        QVERIFY(d.sweepHosts().isEmpty());
    }

    void disposeEndsEverything()
    {
        FakeClock clock;
        const quint16 port = freePort();
        DiscoveryService responder(port);
        responder.start(nullptr);
        ServerDiscoveryService d(loopbackOptions(&clock, port));
        QSignalSpy changed(&d, &ServerDiscoveryService::changed);
        d.start();
        clock.advance(800);
        d.dispose();
        QVERIFY(!d.hasSocket());
        QCOMPARE(clock.activeTimerCount(), 0);
        d.start();
        QVERIFY(!d.hasSocket());
        // The responder answers a probe of our own: it has answered the
        // service's probe before, to a socket that is gone.
        QUdpSocket prober;
        QVERIFY(prober.bind(QHostAddress::LocalHost, 0));
        prober.writeDatagram(discovery::probe, QHostAddress::LocalHost, port);
        QTRY_VERIFY(prober.hasPendingDatagrams());
        clock.advance(10000);
        QCOMPARE(clock.activeTimerCount(), 0);
        Q_UNUSED(changed);
    }
};

QTEST_GUILESS_MAIN(TestServerDiscovery)
#include "tst_server_discovery.moc"
