// The two real programs on two hosts: `tarnwick` in one network namespace on
// its own X server, `tarnwick-phone` in another on its own X server, one
// bridge between them. The phone finds the desktop by broadcast; a click on
// its tile connects; a mouse drag on the trackpad moves the desktop's
// pointer; a tap clicks; leaving says goodbye. Needs root.
#include "ns_hosts.h"
#include "test_helpers.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <unistd.h>

using namespace tw::test;

namespace {

const QString deskIp = QStringLiteral("10.77.0.1");
const QString phoneIp = QStringLiteral("10.77.0.2");

} // namespace

class TestPhoneE2E : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QFAIL("this test builds network namespaces and must run as root");
        requireProgram(QStringLiteral("ip"));
        requireProgram(QStringLiteral("Xvfb"));
        requireProgram(QStringLiteral("xdotool"));
        requireProgram(QStringLiteral("import"));
        for (const char *program : {"tarnwick", "tarnwick-phone", "tw_x_probe"})
            QVERIFY2(QFile::exists(builtProgram(QString::fromLatin1(program))), program);
    }

    void phonePicksTheDesktopAndDrivesItsPointer()
    {
        // Short and unique per process: namespace and interface names stay small.
        DesktopAndPhone hosts(QStringLiteral("tp%1").arg(QCoreApplication::applicationPid() % 100000));
        QVERIFY2(hosts.ok, qPrintable(hosts.error));
        const QString deskNs = hosts.desk.ns;
        const QString phoneNs = hosts.phone.ns;
        const QProcessEnvironment deskEnv = hosts.desk.env;
        const QProcessEnvironment phoneEnv = hosts.phone.env;

        QVERIFY(trustPhone(deskEnv, phoneIp)); // allowed before, as a phone in use would be
        NsProcess desk(deskNs, builtProgram("tarnwick"), {}, deskEnv);
        QTRY_VERIFY2_WITH_TIMEOUT(desk.err().contains(QStringLiteral("TW Server: Listening on ") + deskIp),
                                  qPrintable("desktop output:\n" + desk.err()), 30000);
        // The desktop's window shows 2 s after start; the probe goes above it
        // and covers the whole screen, so it sees every injected click.
        QTRY_VERIFY_WITH_TIMEOUT(windowIn(deskNs, deskEnv, QStringLiteral("Tarnwick")).isValid(), 20000);
        NsProcess probe(deskNs, builtProgram("tw_x_probe"), {"0", "0", "1280", "800"}, deskEnv);
        QTRY_VERIFY_WITH_TIMEOUT(probe.out().contains(QStringLiteral("ready ")), 20000);

        NsProcess phone(phoneNs, builtProgram("tarnwick-phone"), {}, phoneEnv);
        QTRY_VERIFY2_WITH_TIMEOUT(windowIn(phoneNs, phoneEnv, QStringLiteral("Tarnwick")).isValid(),
                                  qPrintable("phone output:\n" + phone.err()), 30000);
        shotIn(phoneNs, phoneEnv, QStringLiteral("phone_splash.png"));

        // Found by broadcast: the phone knows no address yet.
        QTRY_VERIFY2_WITH_TIMEOUT(desk.err().contains(QStringLiteral("Discovery: replied running=true to ") + phoneIp + ":"),
                                  qPrintable(desk.err().right(3000) + "\n--- phone:\n" + phone.err().right(3000)), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(phone.err().contains(QStringLiteral("ServerDiscovery: fully started")), 20000);
        QVERIFY(phone.err().contains(QStringLiteral("broadcast targets=[10.77.0.255, 255.255.255.255]")));
        const QRect phoneWindow = windowIn(phoneNs, phoneEnv, QStringLiteral("Tarnwick"));
        QCOMPARE(phoneWindow.size(), QSize(412, 915));
        shotIn(phoneNs, phoneEnv, QStringLiteral("phone_connection_screen.png"));

        // The first tile of Nearby Devices sits under the card's heading.
        const QPoint tile = phoneWindow.topLeft() + QPoint(100, 175);
        for (int attempt = 0; attempt < 10 && !desk.err().contains(QStringLiteral("Handshake OK with ") + phoneIp); ++attempt) {
            inNs(phoneNs, {"xdotool", "mousemove", QString::number(tile.x()), QString::number(tile.y()), "click", "1"}, phoneEnv);
            (void)QTest::qWaitFor([&] { return desk.err().contains(QStringLiteral("Handshake OK with ") + phoneIp); }, 3000);
        }
        QVERIFY2(desk.err().contains(QStringLiteral("TW Server: Handshake OK with ") + phoneIp),
                 qPrintable(desk.err().right(3000) + "\n--- phone:\n" + phone.err().right(3000)));
        QTRY_VERIFY_WITH_TIMEOUT(phone.err().contains(QStringLiteral("Connection complete")), 10000);
        // Without a window manager full screen changes nothing: the window stays where it is.
        const QPoint at = windowIn(phoneNs, phoneEnv, QStringLiteral("Tarnwick")).topLeft();
        auto x = [&at](int dx) { return QString::number(at.x() + dx); };
        auto y = [&at](int dy) { return QString::number(at.y() + dy); };

        // A first drag brings the desktop's tracked pointer and the real one together.
        const QPoint before = pointerIn(deskNs, deskEnv);
        inNs(phoneNs, {"xdotool", "mousemove", x(200), y(500), "mousedown", "1", "mousemove", x(230), y(500), "mouseup", "1"},
             phoneEnv);
        QTRY_VERIFY_WITH_TIMEOUT(pointerIn(deskNs, deskEnv) != before, 10000);
        QTest::qWait(300); // let the last datagram of that drag land before reading
        const QPoint p1 = pointerIn(deskNs, deskEnv);

        // 40 × 10 logical pixels with the left button at speed 2.5: 100 × 25 on the desktop.
        inNs(phoneNs, {"xdotool", "mousemove", x(200), y(500), "mousedown", "1", "mousemove", x(220), y(500),
                       "mousemove", x(240), y(510), "mouseup", "1"}, phoneEnv);
        QTRY_COMPARE_WITH_TIMEOUT(pointerIn(deskNs, deskEnv), p1 + QPoint(100, 25), 10000);
        shotIn(phoneNs, phoneEnv, QStringLiteral("phone_trackpad.png"));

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
        QFile place(hosts.phone.home.filePath("config/Tarnwick/TarnwickPhoneWindow.conf"));
        QVERIFY2(place.open(QIODevice::ReadOnly), qPrintable(place.fileName()));
        QVERIFY(place.readAll().contains("geometry="));
    }
};

QTEST_GUILESS_MAIN(TestPhoneE2E)
#include "tst_phone_e2e.moc"
