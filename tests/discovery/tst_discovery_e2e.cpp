// Across hosts: the real desktop program in one network namespace, a phone
// client in another and an intruder in a third, all on one private bridge
// (scripts/netns-discovery.sh). The phone must find the desktop by broadcast,
// connect and move the desktop's pointer (read back from the desktop's X
// server); the intruder's datagrams must change nothing. Needs root.
#include "a11y_tree.h"
#include "log_capture.h"
#include "ns_hosts.h"
#include "test_helpers.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <unistd.h>

using namespace tw::test;

namespace {

// Namespace names of this run only, so that runs side by side (other
// clones, other suites) never take down each other's hosts.
const QString prefix = QStringLiteral("twd%1").arg(::getpid());
// Each role gets its own namespace; cleanupTestCase looks for this run's prefix followed by a
// dash.
const QString deskNs = prefix + QStringLiteral("-desk");
const QString phoneNs = prefix + QStringLiteral("-phone");
const QString intruderNs = prefix + QStringLiteral("-intr");
const QString deskIp = QStringLiteral("10.77.0.1");
const QString phoneIp = QStringLiteral("10.77.0.2");

} // namespace

class TestDiscoveryE2E : public QObject {
    Q_OBJECT

    QPoint pointer(const QProcessEnvironment &env)
    {
        // xdotool runs in the desktop's namespace with the desktop's environment, so it reads the
        // pointer of the desktop's own X server.
        const QString out = runProgram(QStringLiteral("ip"),
                                       {"netns", "exec", deskNs, "xdotool", "getmouselocation", "--shell"}, 5000, env);
        static const QRegularExpression re(QStringLiteral("X=(\\d+)\\s+Y=(\\d+)"));
        const auto m = re.match(out);
        // Output without X= and Y= numbers gives (-1, -1), which the first reading in the test
        // rejects.
        return m.hasMatch() ? QPoint(m.captured(1).toInt(), m.captured(2).toInt()) : QPoint(-1, -1);
    }

private slots:
    void initTestCase()
    {
        // Building network namespaces needs root, so the whole test fails early without it.
        if (::geteuid() != 0)
            QFAIL("this test builds network namespaces and must run as root");
        // The outside tools are checked up front, so a missing one is reported by name rather than
        // through a failed step later on.
        requireProgram(QStringLiteral("ip"));
        requireProgram(QStringLiteral("Xvfb"));
        requireProgram(QStringLiteral("xdotool"));
        // Both built programs must exist before any namespace is created.
        QVERIFY2(QFile::exists(builtProgram("tarnwick")), "tarnwick is not built");
        QVERIFY2(QFile::exists(builtProgram("tw_phone_client")), "tw_phone_client is not built");
    }

    void phoneFindsDesktopByBroadcastAndControlsIt()
    {
        Namespaces namespaces(prefix);
        // If the namespaces cannot be built, the failure message carries the output of the
        // attempt.
        QVERIFY2(namespaces.ok, qPrintable("could not build the namespaces: " + namespaces.output));

        // The desktop's own X server, started inside its namespace.
        int display = 200 + int(QCoreApplication::applicationPid() % 400);
        // For pid 12345 the search starts at 200 + 345 = 545 and steps up past any display whose
        // socket or lock file already exists.
        while (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(display))
               || QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(display)))
            ++display;
        // With -nolisten tcp only the local socket is served, and its appearance below shows that
        // the server is ready.
        NsProcess xvfb(deskNs, QStringLiteral("Xvfb"),
                       {QStringLiteral(":%1").arg(display), "-noreset", "-nolisten", "tcp", "-screen", "0", "1280x800x24"});
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(display)), 30000);

        QTemporaryDir home;
        QProcessEnvironment deskEnv = QProcessEnvironment::systemEnvironment();
        deskEnv.insert(QStringLiteral("DISPLAY"), QStringLiteral(":%1").arg(display));
        deskEnv.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        // With WAYLAND_DISPLAY removed and xcb forced, the desktop draws only on the Xvfb display.
        deskEnv.remove(QStringLiteral("WAYLAND_DISPLAY"));
        // A fresh home and fresh XDG directories let the desktop start with no saved state and
        // write nothing into the real user's files.
        deskEnv.insert(QStringLiteral("HOME"), home.path());
        deskEnv.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath("config"));
        deskEnv.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath("data"));
        deskEnv.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath("cache"));

        // The desktop's screen is read through its accessibility tree: the
        // first connection asks there, with the code the phone shows.
        A11yTree tree;
        QVERIFY2(tree.ok(), qPrintable(tree.error()));
        QProcessEnvironment deskWithTree = deskEnv;
        tree.addTo(deskWithTree);
        NsProcess desk(deskNs, builtProgram("tarnwick"), {}, deskWithTree);
        // Waits up to a minute for the desktop to listen on its bridge address; on failure the
        // message shows the desktop's log.
        QTRY_VERIFY2_WITH_TIMEOUT(desk.err().contains(QStringLiteral("TW Server: Listening on ") + deskIp),
                                  qPrintable("desktop output:\n" + desk.err()), 60000);
        // The discovery responder must be up too, or the phone's broadcast would get no answer.
        QVERIFY2(desk.err().contains(QStringLiteral("Discovery: bound on :52004")),
                 qPrintable("tarnwick did not start its discovery responder; output:\n" + desk.err()));

        // The phone knows no address: only a broadcast can find the desktop.
        NsProcess phone(phoneNs, builtProgram("tw_phone_client"), {});
        // Captures the six-digit code as two groups of three: PAIRING 123456 gives 123 and 456.
        static const QRegularExpression pairing(QStringLiteral("PAIRING (\\d{3})(\\d{3}) "));
        // Waiting also stops when the phone exits, so a crash fails at once with both logs instead
        // of running out the timeout.
        QTRY_VERIFY2_WITH_TIMEOUT(pairing.match(phone.out()).hasMatch() || !phone.running(),
                                  qPrintable(phone.out() + phone.err() + "\n--- desk:\n" + desk.err().right(2000)), 60000);
        const auto code = pairing.match(phone.out());
        QVERIFY2(code.hasMatch(), qPrintable(phone.out() + phone.err()));
        QTRY_VERIFY_WITH_TIMEOUT(windowIn(deskNs, deskEnv, QStringLiteral("Allow this phone?")).isValid(), 30000);
        const QString shown = QStringLiteral("Pairing code %1 %2").arg(code.captured(1), code.captured(2));
        // With code 123456 the dialog must read Pairing code 123 456; otherwise the dump shows
        // what the tree held.
        QVERIFY2(tree.find(shown, {}, QStringLiteral("Allow this phone?")).found, qPrintable(shown + "\n" + tree.dump()));
        const A11yTree::Node allow =
            tree.find(QStringLiteral("Allow"), QStringLiteral("push button"), QStringLiteral("Allow this phone?"));
        QVERIFY2(allow.found, qPrintable(tree.dump()));
        // Clicks the centre of the Allow button's extents through the desktop's X server, as a
        // user would.
        inNs(deskNs, {"xdotool", "mousemove", QString::number(allow.extents.center().x()),
                      QString::number(allow.extents.center().y()), "click", "1"},
             deskEnv);
        QTRY_VERIFY2_WITH_TIMEOUT(phone.out().contains(QStringLiteral("CONNECTED ")) || !phone.running(),
                                  qPrintable(phone.out() + phone.err()), 60000);
        QVERIFY2(phone.out().contains(QStringLiteral("CONNECTED ")), qPrintable(phone.out() + phone.err()));
        // The discovery result line holds this machine's host name, the desktop's bridge address
        // and its platform.
        QVERIFY2(phone.out().contains(QStringLiteral("FOUND ") + QSysInfo::machineHostName() + " " + deskIp
                                      + " platform=linux"),
                 qPrintable(phone.out()));
        // The phone broadcasts both to its subnet and to the limited broadcast address.
        QVERIFY2(phone.out().contains(QStringLiteral("STATUS Broadcast: 10.77.0.255, 255.255.255.255")),
                 qPrintable(phone.out()));
        // The desktop logged a running=true reply to the phone's address, with the port after the
        // colon.
        QVERIFY(desk.err().contains(QStringLiteral("Discovery: replied running=true to ") + phoneIp + ":"));
        QTRY_VERIFY_WITH_TIMEOUT(desk.err().contains(QStringLiteral("TW Server: Handshake OK with ") + phoneIp), 10000);

        // The first move tells where the desktop's tracked pointer stands.
        const QPoint start = pointer(deskEnv);
        QVERIFY(start.x() >= 0);
        phone.write("move 1 0\n");
        // Only a change is checked here, because the first move may also put the pointer where the
        // desktop tracks it.
        QTRY_VERIFY_WITH_TIMEOUT(pointer(deskEnv) != start, 15000);
        const QPoint p1 = pointer(deskEnv);
        phone.write("move 40 30\n");
        // From p1 on, moves add up: moving by 40 30 must give p1 + (40, 30).
        QTRY_COMPARE_WITH_TIMEOUT(pointer(deskEnv), p1 + QPoint(40, 30), 15000);

        // Datagrams from an address that made no handshake change nothing.
        NsProcess intruder(intruderNs, builtProgram("tw_phone_client"), {QStringLiteral("--intruder"), deskIp});
        // The intruder must finish within 15 seconds and exit with 0 before the phone moves again.
        QVERIFY(intruder.process().waitForFinished(15000));
        QCOMPARE(intruder.process().exitCode(), 0);
        phone.write("move 10 10\n");
        // Had the intruder's datagrams moved the pointer, it would not land on p1 + (40+10, 30+10)
        // = p1 + (50, 40).
        QTRY_COMPARE_WITH_TIMEOUT(pointer(deskEnv), p1 + QPoint(50, 40), 15000);
        // The desktop's log must also show no right-button event.
        QVERIFY(!desk.err().contains(QStringLiteral("button=right")));

        // bye ends the session: the phone must exit with 0 and report DISCONNECTED, and the
        // desktop must log the BYE.
        phone.write("bye\n");
        QVERIFY(phone.process().waitForFinished(20000));
        QCOMPARE(phone.process().exitCode(), 0);
        QVERIFY(phone.out().contains(QStringLiteral("DISCONNECTED")));
        QTRY_VERIFY2_WITH_TIMEOUT(desk.err().contains(QStringLiteral("TW Server: Client sent BYE")),
                                  qPrintable(desk.err().right(2000) + "\n--- phone:\n" + phone.out() + phone.err()),
                                  20000);
    }

    void cleanupTestCase()
    {
        // The namespaces are gone whatever happened above.
        QString list;
        QProcess p;
        p.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("list")});
        p.waitForFinished(5000);
        list = QString::fromUtf8(p.readAllStandardOutput());
        // Fails if any namespace with this run's prefix is still listed; namespaces of other runs
        // have other prefixes and do not count.
        QVERIFY2(!list.contains(prefix + "-"), qPrintable(list));
    }
};

// The test only drives other processes, so it needs no widgets of its own.
QTEST_GUILESS_MAIN(TestDiscoveryE2E)
#include "tst_discovery_e2e.moc"
