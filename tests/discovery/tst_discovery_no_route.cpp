// The phone's discovery on a network without a default route, inside a
// network namespace this test makes for itself (unshare): one link,
// 10.77.70.2/24, and no route beyond it. The limited broadcast cannot leave there;
// the link's own broadcast can, and loops back to a responder on this host.
#include "fake_clock.h"
#include "log_capture.h"
#include "desktop/discovery_service.h"
#include "phone/server_discovery_service.h"
#include "test_helpers.h"

#include <QProcess>
#include <QtTest>
#include <sched.h>

using namespace tw;
using namespace tw::test;

namespace {

const QString link = QStringLiteral("tw7nr0");
const QString peer = QStringLiteral("tw7nr1");
const QString ownAddress = QStringLiteral("10.77.70.2");

bool ip(const QStringList &args, QString *out = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("ip"), args);
    const bool ok = p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (out)
        *out = QString::fromUtf8(p.readAll());
    return ok;
}

// Set up before the application starts, so every socket lives in here.
QString g_setupError;

void enterPrivateNetwork()
{
    if (::unshare(CLONE_NEWNET) != 0) {
        g_setupError = QStringLiteral("unshare(CLONE_NEWNET) failed (needs root): %1").arg(qt_error_string(errno));
        return;
    }
    QString out;
    // A veth pair with nothing behind it: the kernel here may lack dummy links.
    if (!ip({"link", "set", "lo", "up"}, &out) || !ip({"link", "add", link, "type", "veth", "peer", "name", peer}, &out)
        || !ip({"addr", "add", ownAddress + "/24", "dev", link}, &out) || !ip({"link", "set", link, "up"}, &out)
        || !ip({"link", "set", peer, "up"}, &out))
        g_setupError = QStringLiteral("could not set up the private network with ip(8): ") + out;
}

} // namespace

class TestDiscoveryNoRoute : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!g_setupError.isEmpty())
            QFAIL(qPrintable(g_setupError));
        QString routes;
        QVERIFY(ip({"-4", "route", "show", "default"}, &routes));
        QVERIFY2(routes.trimmed().isEmpty(), qPrintable(routes));
    }

    void limitedBroadcastIsTriedOnceAndLoggedOnce()
    {
        LogCapture log;
        FakeClock clock;
        const quint16 port = freePort();
        DiscoveryService responder(port, &clock); // its rate limit runs on the same time
        responder.start([] { return true; });

        ServerDiscoveryService::Options o;
        o.probePort = port;
        o.clock = &clock; // the system's own interface list and 255.255.255.255
        ServerDiscoveryService d(o);
        d.start();
        QCOMPARE(d.broadcastTargets(), (QStringList{"10.77.70.255", "255.255.255.255"}));
        QVERIFY(d.limitedBroadcastFailed());

        // The link's broadcast still finds the desktop.
        QTRY_COMPARE_WITH_TIMEOUT(d.servers().size(), 1, 10000);
        QCOMPARE(d.servers().first().address, ownAddress);

        // Many probe rounds later: still one line about it. The sentinel is a
        // fresh reply from the desktop after the rounds, through the same path.
        clock.advance(800);
        const auto lastSeen = [&d] {
            const QList<DiscoveredServer> servers = d.servers();
            return servers.isEmpty() ? qint64(-1) : servers.first().lastSeen.toMSecsSinceEpoch();
        };
        for (int round = 0; round < 10; ++round) {
            const qint64 before = lastSeen();
            clock.advance(ServerDiscoveryService::probeIntervalMs);
            QTRY_VERIFY_WITH_TIMEOUT(lastSeen() > before, 10000);
        }
        QCOMPARE(log.count(QStringLiteral("ServerDiscovery: broadcast to 255.255.255.255 error")), 1);
        QCOMPARE(log.count(QStringLiteral("ServerDiscovery: broadcast to")), 1);
        QCOMPARE(d.streamErrorCount(), 0);
    }

    void invalidAddressIsNeverProbed_data()
    {
        QTest::addColumn<QString>("address");
        QTest::newRow("three parts") << QStringLiteral("999.1.2");
        QTest::newRow("part over 255") << QStringLiteral("10.77.70.256");
        QTest::newRow("empty part") << QStringLiteral("10..70.2");
        QTest::newRow("five parts") << QStringLiteral("10.77.70.2.1");
    }

    void invalidAddressIsNeverProbed()
    {
        QFETCH(QString, address);
        LogCapture log;
        FakeClock clock;
        const quint16 port = freePort();
        DiscoveryService responder(port, &clock); // its rate limit runs on the same time
        responder.start([] { return true; });
        ServerDiscoveryService::Options o;
        o.probePort = port;
        o.clock = &clock;
        // Only unicast reaches the desktop: the broadcast goes to a free
        // address of the link, where nobody answers.
        o.interfaceAddresses = [](QString *) { return std::optional<QList<QHostAddress>>(QList<QHostAddress>{}); };
        o.limitedBroadcast = QStringLiteral("10.77.70.254");
        ServerDiscoveryService d(o);
        d.start();
        clock.advance(800);
        d.applyKnownServers({address, ownAddress});
        QCOMPARE(d.seeds(), QStringList{ownAddress});
        QCOMPARE(log.count(QStringLiteral("unicast to ") + address), 1);
        const auto answeredAt = [&d] {
            for (const DiscoveredServer &s : d.servers())
                if (s.address == ownAddress)
                    return s.lastSeen.toMSecsSinceEpoch();
            return qint64(-1);
        };
        // Sentinel each round: the valid seed is answered after it.
        for (int round = 0; round < 5; ++round) {
            const qint64 before = answeredAt();
            clock.advance(ServerDiscoveryService::probeIntervalMs);
            QTRY_VERIFY_WITH_TIMEOUT(answeredAt() > before, 10000);
        }
        QCOMPARE(log.count(QStringLiteral("unicast to ") + address), 1);
    }
};

int main(int argc, char **argv)
{
    enterPrivateNetwork();
    QCoreApplication app(argc, argv);
    TestDiscoveryNoRoute test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_discovery_no_route.moc"
