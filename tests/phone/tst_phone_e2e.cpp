// The two real programs on two hosts: `tarnwick` in one network namespace on
// its own X server, `tarnwick-phone` in another on its own X server, one
// bridge between them. The phone finds the desktop by broadcast; a click on
// its tile connects; a mouse drag on the trackpad moves the desktop's
// pointer on from wherever the desktop's own mouse left it; a tap clicks;
// leaving says goodbye. The phone's tile and trackpad are found through its
// accessibility tree. Needs root.
#include "a11y_tree.h"
#include "ns_hosts.h"
#include "test_helpers.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace tw::test;

class TestPhoneE2E : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        requireDesktopAndPhone();
        requireProgram(QStringLiteral("dbus-daemon")); // the accessibility bus
    }

    void phonePicksTheDesktopAndDrivesItsPointer()
    {
        A11yTree tree; // outlives the programs that publish on it
        QVERIFY2(tree.ok(), qPrintable(tree.error()));
        // Short and unique per process: namespace and interface names stay small.
        ConnectedPhone run(QStringLiteral("tp%1").arg(QCoreApplication::applicationPid() % 100000));
        tree.addTo(run.hosts.phone.env);
        run.connect(true, tree);
        if (QTest::currentTestFailed())
            return;
        const QString deskNs = run.hosts.desk.ns;
        const QProcessEnvironment deskEnv = run.hosts.desk.env;
        const QString phoneNs = run.hosts.phone.ns;
        const QProcessEnvironment phoneEnv = run.hosts.phone.env;
        NsProcess &desk = *run.desk;
        NsProcess &probe = *run.probe;
        NsProcess &phone = *run.phone;
        // The drags start in the middle of the trackpad, clear of its bars.
        A11yTree::Node pad;
        QTRY_VERIFY2_WITH_TIMEOUT((pad = tree.find(QStringLiteral("Trackpad"), {}, QStringLiteral("Tarnwick"))).found,
                                  qPrintable("no trackpad; the phone shows:\n" + tree.dump()), 20000);
        const QPoint at = pad.extents.center();
        auto x = [&at](int dx) { return QString::number(at.x() + dx); };
        auto y = [&at](int dy) { return QString::number(at.y() + dy); };

        // The desktop's own mouse puts the pointer somewhere first; a drag on
        // the trackpad continues from there: 40 × 10 logical pixels with the
        // left button at speed 2.5 make 100 × 25 on the desktop.
        inNs(deskNs, {"xdotool", "mousemove", "400", "300"}, deskEnv);
        QCOMPARE(pointerIn(deskNs, deskEnv), QPoint(400, 300));
        inNs(phoneNs, {"xdotool", "mousemove", x(0), y(0), "mousedown", "1", "mousemove", x(20), y(0),
                       "mousemove", x(40), y(10), "mouseup", "1"}, phoneEnv);
        QTRY_COMPARE_WITH_TIMEOUT(pointerIn(deskNs, deskEnv), QPoint(500, 325), 10000);
        shotIn(phoneNs, phoneEnv, QStringLiteral("phone_trackpad.png"));

        // The real mouse and the phone in turn: the next drag, up and to the
        // left, starts where the real mouse left the pointer.
        inNs(deskNs, {"xdotool", "mousemove", "900", "600"}, deskEnv);
        // Stays: a pause in the pointer's actions is what tells the desktop a new
        // touch starts, so it reads where the pointer stands.
        QTest::qWait(200);
        inNs(phoneNs, {"xdotool", "mousemove", x(40), y(10), "mousedown", "1", "mousemove", x(20), y(10),
                       "mousemove", x(0), y(-10), "mouseup", "1"}, phoneEnv);
        QTRY_COMPARE_WITH_TIMEOUT(pointerIn(deskNs, deskEnv), QPoint(800, 550), 10000);
        inNs(deskNs, {"xdotool", "mousemove", "400", "300"}, deskEnv);
        QTest::qWait(200); // stays: the same pause
        const QPoint p1(400, 300);

        // Once more to the right from (400, 300), for the tap below.
        inNs(phoneNs, {"xdotool", "mousemove", x(0), y(0), "mousedown", "1", "mousemove", x(20), y(0),
                       "mousemove", x(40), y(10), "mouseup", "1"}, phoneEnv);
        QTRY_COMPARE_WITH_TIMEOUT(pointerIn(deskNs, deskEnv), p1 + QPoint(100, 25), 10000);

        // A tap clicks where the desktop's pointer stands.
        const int pressesBefore = int(probe.out().count(QStringLiteral("press 1 ")));
        inNs(phoneNs, {"xdotool", "click", "1"}, phoneEnv);
        const QString expected = QStringLiteral("press 1 %1 %2").arg(p1.x() + 100).arg(p1.y() + 25);
        QTRY_VERIFY2_WITH_TIMEOUT(probe.out().contains(expected), qPrintable(probe.out() + "\n" + desk.err().right(2000)), 10000);
        QCOMPARE(int(probe.out().count(QStringLiteral("press 1 "))), pressesBefore + 1);

        // The system back (Escape) leaves the trackpad: the desktop hears goodbye.
        const QString id = inNs(phoneNs, {"xdotool", "search", "--onlyvisible", "--name", "^Tarnwick$"}, phoneEnv)
                               .split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                               .value(0);
        inNs(phoneNs, {"xdotool", "windowfocus", "--sync", id, "key", "Escape"}, phoneEnv);
        QTRY_VERIFY2_WITH_TIMEOUT(desk.err().contains(QStringLiteral("TW Server: Client sent BYE")),
                                  qPrintable(desk.err().right(2000) + "\n--- phone:\n" + phone.err().right(3000)), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(phone.err().contains(QStringLiteral("ConnectionState.connected → ConnectionState.disconnected")),
                                 10000);
        shotIn(phoneNs, phoneEnv, QStringLiteral("phone_after_leave.png"));

        // A second launch leaves at once and brings the first one forward.
        int code = -1;
        runProgram(QStringLiteral("ip"), {"netns", "exec", phoneNs, builtProgram("tarnwick-phone")}, 20000, phoneEnv, &code);
        QCOMPARE(code, 0);
        QVERIFY(phone.running());

        // Ending it (SIGTERM) remembers where its window was.
        phone.process().terminate();
        QVERIFY(phone.process().waitForFinished(15000));
        QFile place(run.hosts.phone.home.filePath("config/Tarnwick/TarnwickPhoneWindow.conf"));
        QVERIFY2(place.open(QIODevice::ReadOnly), qPrintable(place.fileName()));
        QVERIFY(place.readAll().contains("geometry="));
    }
};

QTEST_GUILESS_MAIN(TestPhoneE2E)
#include "tst_phone_e2e.moc"
