// The desktop's discovery responder on loopback, with the port passed in.
#include "fake_clock.h"
#include "log_capture.h"
#include "protocol/discovery.h"
#include "desktop/discovery_service.h"
#include "test_helpers.h"

#include <QHostInfo>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QtTest>

using namespace tw;
using namespace tw::test;

namespace {

// A phone-side socket on loopback that sends probes and collects replies.
struct Prober {
    // Bound to a free loopback port. Replies land here only because the responder answers to the
    // probe's source port.
    QUdpSocket socket;
    quint16 target;
    explicit Prober(quint16 targetPort) : target(targetPort)
    {
        QVERIFY(socket.bind(QHostAddress::LocalHost, 0));
    }
    void send(const QByteArray &payload)
    {
        QCOMPARE(socket.writeDatagram(payload, QHostAddress::LocalHost, target), qint64(payload.size()));
    }
    // Waits for the next datagram, running the event loop so that the
    // responder in this process can answer.
    QNetworkDatagram next(int timeoutMs = 3000)
    {
        (void)QTest::qWaitFor([this] { return socket.hasPendingDatagrams(); }, timeoutMs);
        // On timeout this returns a default datagram, so callers can assert isValid() is false to
        // mean "no reply".
        return socket.hasPendingDatagrams() ? socket.receiveDatagram() : QNetworkDatagram();
    }
};

// Built with the same encoder, host name and platform the responder uses, so only the running flag
// differs between expected replies.
QByteArray expectedReply(bool running)
{
    return discovery::replyDatagram(QHostInfo::localHostName(), discovery::localPlatform(), 52001, running);
}

} // namespace

class TestDiscoveryService : public QObject {
    Q_OBJECT

private slots:
    // The reply must arrive from the service port and reach the prober's own ephemeral port. The
    // log line names that source port.
    void repliesToTheProbeSourcePort()
    {
        LogCapture log;
        const quint16 port = freePort();
        DiscoveryService service(port);
        service.start([] { return true; });
        QVERIFY(service.isBound());
        QVERIFY(log.contains(QStringLiteral("Discovery: bound on :%1").arg(port)));

        Prober prober(port);
        prober.send(discovery::probe);
        const QNetworkDatagram reply = prober.next();
        QVERIFY(reply.isValid());
        QCOMPARE(reply.data(), expectedReply(true));
        QCOMPARE(reply.senderPort(), int(port));
        // QTRY polls, since the log line may only be written after the datagram has already been
        // seen.
        QTRY_VERIFY(log.contains(QStringLiteral("Discovery: replied running=true to 127.0.0.1:%1")
                                     .arg(prober.socket.localPort())));
    }

    void twoProbesTwoReplies()
    {
        const quint16 port = freePort();
        DiscoveryService service(port);
        // A null callback is treated as running true, as the expected reply shows.
        service.start(nullptr); // no callback: running true
        Prober prober(port);
        prober.send(discovery::probe);
        prober.send(discovery::probe);
        QCOMPARE(prober.next().data(), expectedReply(true));
        QCOMPARE(prober.next().data(), expectedReply(true));
    }

    void onlyTheExactProbeIsAnswered()
    {
        LogCapture log;
        const quint16 port = freePort();
        DiscoveryService service(port);
        service.start([] { return true; });
        Prober prober(port);
        // These four malformed probes and one undecodable payload get no reply.
        for (const QByteArray &bad : {QByteArray("TW_DISCOVER\n"), QByteArray("tw_discover"), QByteArray("TW_DISCOVERX"),
                                      QByteArray("TW_SERVER:{}"), QByteArray("\xff\xfe")})
            prober.send(bad);
        // Loopback keeps order: the first reply must answer the last, good probe.
        prober.send(discovery::probe);
        QCOMPARE(prober.next().data(), expectedReply(true));
        QVERIFY(!prober.socket.hasPendingDatagrams());
        QCOMPARE(log.count(QStringLiteral("Discovery: replied")), 1);
        // Only the undecodable payload logs a handling error. The other four are dropped without a
        // log line.
        QCOMPARE(log.count(QStringLiteral("Discovery: error handling packet: ")), 1); // the invalid UTF-8 one
    }

    void repliesToOneAddressAreRateLimited()
    {
        // A forged probe is answered to its claimed sender: a flood of them
        // must not become a flood of replies to that host.
        LogCapture log;
        FakeClock clock;
        const quint16 port = freePort();
        DiscoveryService service(port, &clock);
        service.start([] { return true; });
        Prober victim(port);
        QUdpSocket other;
        QVERIFY(other.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0));

        auto drain = [](QUdpSocket &socket) {
            int n = 0;
            while (socket.hasPendingDatagrams()) {
                socket.receiveDatagram();
                ++n;
            }
            return n;
        };
        // 50 probes from one address get exactly maxRepliesPerSecond replies within one fake-clock
        // second. The excess is logged once, not once per dropped probe.
        for (int i = 0; i < 50; ++i)
            victim.send(discovery::probe);
        // Sentinel from another address, queued behind the flood.
        other.writeDatagram(discovery::probe, QHostAddress::LocalHost, port);
        QTRY_VERIFY_WITH_TIMEOUT(other.hasPendingDatagrams(), 10000);
        QCOMPARE(drain(other), 1);
        // Lets the event loop deliver any remaining replies before the victim's socket is counted.
        QTest::qWait(0);
        QCOMPARE(drain(victim.socket), DiscoveryService::maxRepliesPerSecond);
        QCOMPARE(log.count("Discovery: too many probes from 127.0.0.1"), 1);

        // A second later the phone is answered again.
        clock.advance(1000);
        victim.send(discovery::probe);
        QVERIFY(victim.next().isValid());
    }

    void runningFollowsTheInputServer()
    {
        const quint16 port = freePort();
        bool serverReady = false;
        DiscoveryService service(port);
        service.start([&serverReady] { return serverReady; });
        Prober prober(port);
        prober.send(discovery::probe);
        QCOMPARE(prober.next().data(), expectedReply(false));
        // The callback is consulted for each reply, so the flag change shows up on the very next
        // probe.
        serverReady = true; // asked again for every reply
        prober.send(discovery::probe);
        QCOMPARE(prober.next().data(), expectedReply(true));

        // start() while bound only swaps the callback.
        LogCapture log;
        // A second start() while bound swaps the callback without binding again, so no new "bound
        // on" line is logged.
        service.start([] { return false; });
        QVERIFY(!log.contains(QStringLiteral("bound on")));
        prober.send(discovery::probe);
        QCOMPARE(prober.next().data(), expectedReply(false));
    }

    void stopClosesAndStartBindsAgain()
    {
        const quint16 port = freePort();
        DiscoveryService service(port);
        service.start(nullptr);
        service.stop();
        QVERIFY(!service.isBound());
        Prober prober(port);
        prober.send(discovery::probe);
        // A short 300 ms wait suffices, since no reply is expected while stopped.
        QVERIFY(!prober.next(300).isValid());
        service.start(nullptr);
        QVERIFY(service.isBound());
        prober.send(discovery::probe);
        QCOMPARE(prober.next().data(), expectedReply(true));
    }

    void bindFailureRetriesEveryThreeSeconds()
    {
        LogCapture log;
        FakeClock clock;
        const quint16 port = freePort();
        auto holder = std::make_unique<QUdpSocket>();
        // DontShareAddress holds the port exclusively, so the service's own bind on it fails.
        QVERIFY(holder->bind(QHostAddress::AnyIPv4, port, QAbstractSocket::DontShareAddress));

        DiscoveryService service(port, &clock);
        service.start(nullptr);
        QVERIFY(!service.isBound());
        QVERIFY(service.isRetryPending());
        const QString failed = QStringLiteral("Discovery: BIND FAILED (");
        QCOMPARE(log.count(failed), 1);
        QVERIFY(log.matching(failed).first().endsWith(QStringLiteral(") — retrying in 3s")));

        // On the fake clock, 2999 ms brings no retry. The retry fires at 3000, and again at 6000,
        // each failure logging once more.
        clock.advance(2999);
        QCOMPARE(log.count(failed), 1);
        clock.advance(1);
        QCOMPARE(log.count(failed), 2);
        clock.advance(3000);
        QCOMPARE(log.count(failed), 3);

        // Releasing the port lets the next 3000 ms retry succeed and clear the pending retry.
        holder.reset(); // the port comes free: the next retry binds
        clock.advance(3000);
        QVERIFY(service.isBound());
        QVERIFY(!service.isRetryPending());
        QVERIFY(log.contains(QStringLiteral("Discovery: bound on :%1").arg(port)));
        Prober prober(port);
        prober.send(discovery::probe);
        QCOMPARE(prober.next().data(), expectedReply(true));
    }

    void stopCancelsTheRetry()
    {
        LogCapture log;
        FakeClock clock;
        const quint16 port = freePort();
        QUdpSocket holder;
        QVERIFY(holder.bind(QHostAddress::AnyIPv4, port, QAbstractSocket::DontShareAddress));
        DiscoveryService service(port, &clock);
        service.start(nullptr);
        QVERIFY(service.isRetryPending());
        service.stop();
        QVERIFY(!service.isRetryPending());
        // stop() must leave no timer registered on the fake clock, so advancing it later triggers
        // no bind attempts.
        QCOMPARE(clock.activeTimerCount(), 0);
        clock.advance(30000);
        QCOMPARE(log.count(QStringLiteral("BIND FAILED")), 1);
    }
};

QTEST_GUILESS_MAIN(TestDiscoveryService)
#include "tst_discovery_service.moc"
