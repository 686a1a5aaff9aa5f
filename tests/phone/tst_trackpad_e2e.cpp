// The real tarnwick-phone on its trackpad, connected to the real tarnwick on
// another host (network namespaces, one X server each): quitting from the
// trackpad ends the program cleanly, and a link that goes silent is noticed
// by the phone, which leaves the trackpad. The phone's tile and trackpad are
// found through its accessibility tree. Needs root.
#include "a11y_tree.h"
#include "ns_hosts.h"
#include "test_helpers.h"

#include <QElapsedTimer>
#include <QtTest>

using namespace tw::test;

namespace {

QString uniquePrefix(const char *tag)
{
    // Short: namespace and interface names stay small.
    return QStringLiteral("%1%2").arg(QLatin1String(tag)).arg(QCoreApplication::applicationPid() % 100000);
}

QString phoneWindowId(const ConnectedPhone &run)
{
    return inNs(run.hosts.phone.ns, {"xdotool", "search", "--onlyvisible", "--name", "^Tarnwick$"}, run.hosts.phone.env)
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts)
        .value(0);
}

// Connects through the tree and waits until the phone shows its trackpad.
void connectToTrackpad(ConnectedPhone &run, A11yTree &tree)
{
    QVERIFY2(tree.ok(), qPrintable(tree.error()));
    tree.addTo(run.hosts.phone.env);
    run.connect(false, tree);
    if (QTest::currentTestFailed())
        return;
    QTRY_VERIFY2_WITH_TIMEOUT(tree.find(QStringLiteral("Trackpad"), {}, QStringLiteral("Tarnwick")).found,
                              qPrintable("no trackpad; the phone shows:\n" + tree.dump() + "\n--- phone:\n"
                                         + run.phone->err().right(3000)), 20000);
}

} // namespace

class TestTrackpadE2E : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        requireDesktopAndPhone();
        requireProgram(QStringLiteral("dbus-daemon")); // the accessibility bus
        QVERIFY2(QFileInfo::exists(builtProgram("tw_x_close")), qPrintable(builtProgram("tw_x_close")));
    }

    void quitOnTheTrackpadEndsCleanly_data()
    {
        QTest::addColumn<bool>("closeWindow");
        QTest::newRow("SIGTERM") << false;
        QTest::newRow("window closed") << true;
    }
    void quitOnTheTrackpadEndsCleanly()
    {
        QFETCH(bool, closeWindow);
        A11yTree tree; // outlives the programs that publish on it
        ConnectedPhone run(uniquePrefix(closeWindow ? "tq" : "tt"));
        connectToTrackpad(run, tree);
        if (QTest::currentTestFailed())
            return;
        NsProcess &phone = *run.phone;

        if (closeWindow) {
            const QString id = phoneWindowId(run);
            QVERIFY(!id.isEmpty());
            int code = -1;
            inNs(run.hosts.phone.ns, {builtProgram("tw_x_close"), id}, run.hosts.phone.env, &code);
            QCOMPARE(code, 0);
        } else {
            phone.process().terminate();
        }
        QVERIFY2(phone.process().waitForFinished(20000), qPrintable(phone.err().right(3000)));
        QCOMPARE(phone.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(phone.process().exitCode(), 0);
        // The desktop sees the phone go.
        QTRY_VERIFY2_WITH_TIMEOUT(run.desk->err().contains(QStringLiteral("Client disconnected"))
                                      || run.desk->err().contains(QStringLiteral("Client sent BYE")),
                                  qPrintable(run.desk->err().right(3000)), 15000);
    }

    void silentLinkIsNoticedByThePhone()
    {
        A11yTree tree; // outlives the programs that publish on it
        ConnectedPhone run(uniquePrefix("tl"));
        connectToTrackpad(run, tree);
        if (QTest::currentTestFailed())
            return;
        NsProcess &phone = *run.phone;
        QVERIFY(!phone.err().contains(QStringLiteral("Server disconnected")));

        // The phone's port is taken off the switch: both hosts keep their link
        // up, but nothing more arrives in either direction.
        QElapsedTimer cut;
        cut.start();
        int code = -1;
        runProgram(QStringLiteral("ip"), {"-n", run.hosts.net.ns(QStringLiteral("sw")), "link", "set", "v-phone", "nomaster"},
                   10000, QProcessEnvironment::systemEnvironment(), &code);
        QCOMPARE(code, 0);

        // Generous: the phone aims at about 3 s; without probing it would never notice.
        QTRY_VERIFY2_WITH_TIMEOUT(phone.err().contains(QStringLiteral("ConnectionState.connected → ConnectionState.error")),
                                  qPrintable(phone.err().right(3000)), 20000);
        qInfo("lost link noticed after %lld ms", cut.elapsed());
        QVERIFY(phone.err().contains(QStringLiteral("] Server disconnected")));
        // The trackpad leaves: the system bars come back and the page closes.
        QTRY_VERIFY_WITH_TIMEOUT(phone.err().contains(QStringLiteral("_cleanup() done")), 10000);
        QTRY_VERIFY2_WITH_TIMEOUT(!tree.find(QStringLiteral("Trackpad"), {}, QStringLiteral("Tarnwick")).found,
                                  qPrintable(tree.dump()), 10000);
        shotIn(run.hosts.phone.ns, run.hosts.phone.env, QStringLiteral("phone_connection_lost.png"));
        QVERIFY(phone.running());
    }
};

QTEST_GUILESS_MAIN(TestTrackpadE2E)
#include "tst_trackpad_e2e.moc"
