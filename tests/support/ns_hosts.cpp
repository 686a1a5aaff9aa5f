/*
 * Builds the end-to-end setup on the namespaces of netns.h: an Xvfb server in the desktop and
 * phone namespaces, each with its own home and XDG folders. Helpers run xdotool and import inside
 * a namespace to read the pointer, find a window's geometry or take a screenshot.
 * ConnectedPhone::connect starts the desktop and phone programs and steps through discovery,
 * pairing and connection. It reads each screen through an A11yTree and clicks with xdotool where
 * an element is drawn. Checks use QtTest macros, so a failure returns only from the helper that
 * made it.
 */
#include "ns_hosts.h"

#include "a11y_tree.h"
#include "test_helpers.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>
#include <unistd.h>

namespace tw::test {

// Skips display numbers that still have an X socket or a lock file, starting at from; e.g. with
// :300 in use and :301 free it returns 301.
int freeDisplay(int from)
{
    int display = from;
    while (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(display))
           || QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(display)))
        ++display;
    return display;
}

QProcessEnvironment programEnv(int display, const QTemporaryDir &home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":%1").arg(display));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // Each program gets a home and XDG folders inside the given temporary folder, so settings
    // written by one run do not reach the next.
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath("config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath("data"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath("cache"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath("run"));
    QDir(home.path()).mkpath(QStringLiteral("run"));
    // The runtime folder is made owner-only, as the XDG base directory rules require of it.
    QFile::setPermissions(home.filePath("run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return env;
}

QString inNs(const QString &ns, const QStringList &command, const QProcessEnvironment &env, int *code)
{
    // ip netns exec runs the command inside ns with env; each call waits at most 10 s.
    return runProgram(QStringLiteral("ip"), QStringList{"netns", "exec", ns} + command, 10000, env, code);
}

QPoint pointerIn(const QString &ns, const QProcessEnvironment &env)
{
    const QString out = inNs(ns, {"xdotool", "getmouselocation", "--shell"}, env);
    static const QRegularExpression re(QStringLiteral("X=(\\d+)\\s+Y=(\\d+)"));
    const auto m = re.match(out);
    // (-1, -1) when the output holds no X= and Y= pair, e.g. when xdotool failed.
    return m.hasMatch() ? QPoint(m.captured(1).toInt(), m.captured(2).toInt()) : QPoint(-1, -1);
}

QRect windowIn(const QString &ns, const QProcessEnvironment &env, const QString &name)
{
    // The title is escaped and anchored, so only windows named exactly name match; the first id
    // listed is used.
    const QString ids = inNs(ns, {"xdotool", "search", "--onlyvisible", "--name", "^" + QRegularExpression::escape(name) + "$"}, env);
    const QString id = ids.split(QLatin1Char('\n'), Qt::SkipEmptyParts).value(0);
    if (id.isEmpty())
        return {};
    const QString out = inNs(ns, {"xdotool", "getwindowgeometry", "--shell", id}, env);
    // A key missing from the output reads as 0, so a failed geometry query gives an invalid
    // rectangle, like the no-window case.
    auto value = [&out](const char *key) {
        const QRegularExpression re(QStringLiteral("%1=(-?\\d+)").arg(QLatin1String(key)));
        return re.match(out).captured(1).toInt();
    };
    return QRect(value("X"), value("Y"), value("WIDTH"), value("HEIGHT"));
}

void shotIn(const QString &ns, const QProcessEnvironment &env, const QString &file)
{
    const QString shotsDir = shotsFolder();
    int code = -1;
    inNs(ns, {"import", "-window", "root", shotsDir + "/" + file}, env, &code);
    // QVERIFY2 in a helper records the failure and returns from shotIn only; the caller carries
    // on.
    QVERIFY2(code == 0 && QFile::exists(shotsDir + "/" + file), qPrintable("no screenshot " + file));
}

bool XHost::start(const QString &ns_, int firstDisplay, const QString &screen)
{
    ns = ns_;
    display = freeDisplay(firstDisplay);
    xserver = std::make_unique<NsProcess>(
        ns, QStringLiteral("Xvfb"),
        QStringList{QStringLiteral(":%1").arg(display), "-noreset", "-nolisten", "tcp", "-screen", "0", screen});
    env = programEnv(display, home);
    // Xvfb counts as ready once its socket file appears; start returns false if that takes over 10
    // s.
    return QTest::qWaitFor([this] { return QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(display)); }, 10000);
}

DesktopAndPhone::DesktopAndPhone(const QString &prefix) : net(prefix)
{
    if (!net.ok) {
        error = QStringLiteral("could not build the namespaces: ") + net.output;
        return;
    }
    // Displays from a number of this process's own, so parallel tests rarely meet.
    const int first = 300 + int(QCoreApplication::applicationPid() % 300);
    if (!desk.start(net.ns(QStringLiteral("desk")), first, QStringLiteral("1280x800x24"))) {
        error = QStringLiteral("the desktop's X server did not start");
        return;
    }
    if (!phone.start(net.ns(QStringLiteral("phone")), desk.display + 1, QStringLiteral("600x1000x24"))) {
        error = QStringLiteral("the phone's X server did not start");
        return;
    }
    ok = true;
}

void requireDesktopAndPhone()
{
    // QFAIL returns from this function, not from the test that called it.
    if (::geteuid() != 0)
        QFAIL("this test builds network namespaces and must run as root");
    for (const char *tool : {"ip", "Xvfb", "xdotool", "import"})
        requireProgram(QString::fromLatin1(tool));
    for (const char *program : {"tarnwick", "tarnwick-phone", "tw_x_probe"})
        QVERIFY2(QFile::exists(builtProgram(QString::fromLatin1(program))), program);
}

void ConnectedPhone::connect(bool withShots, A11yTree &tree)
{
    QVERIFY2(hosts.ok, qPrintable(hosts.error));
    const QString deskNs = hosts.desk.ns;
    const QString phoneNs = hosts.phone.ns;
    const QProcessEnvironment deskEnv = hosts.desk.env;
    const QProcessEnvironment phoneEnv = hosts.phone.env;
    const QString deskIp = DesktopAndPhone::deskIp;
    const QString phoneIp = DesktopAndPhone::phoneIp;

    // The desktop's own screen is read too: its pairing question.
    QVERIFY2(deskTree.ok(), qPrintable(deskTree.error()));
    QProcessEnvironment deskWithTree = deskEnv;
    deskTree.addTo(deskWithTree);
    // Only the desktop is started on deskTree's bus. The phone's elements are looked up through
    // tree, so the phone must publish on tree's bus through phoneEnv.
    desk = std::make_unique<NsProcess>(deskNs, builtProgram("tarnwick"), QStringList(), deskWithTree);
    // The desktop logs on standard error; the listen line naming deskIp shows the server is bound
    // inside the desktop namespace.
    QTRY_VERIFY2_WITH_TIMEOUT(desk->err().contains(QStringLiteral("TW Server: Listening on ") + deskIp),
                              qPrintable("desktop output:\n" + desk->err()), 30000);
    // The desktop's window shows 2 s after start.
    QTRY_VERIFY_WITH_TIMEOUT(windowIn(deskNs, deskEnv, QStringLiteral("Tarnwick")).isValid(), 20000);

    phone = std::make_unique<NsProcess>(phoneNs, builtProgram("tarnwick-phone"), QStringList(), phoneEnv);
    QTRY_VERIFY2_WITH_TIMEOUT(windowIn(phoneNs, phoneEnv, QStringLiteral("Tarnwick")).isValid(),
                              qPrintable("phone output:\n" + phone->err()), 30000);
    if (withShots)
        shotIn(phoneNs, phoneEnv, QStringLiteral("phone_splash.png"));

    // Found by broadcast: the phone knows no address yet.
    QTRY_VERIFY2_WITH_TIMEOUT(desk->err().contains(QStringLiteral("Discovery: replied running=true to ") + phoneIp + ":"),
                              qPrintable(desk->err().right(3000) + "\n--- phone:\n" + phone->err().right(3000)), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(phone->err().contains(QStringLiteral("ServerDiscovery: fully started")), 20000);
    // The phone must aim its broadcast at the bridge's broadcast address as well as the general
    // one.
    QVERIFY(phone->err().contains(QStringLiteral("broadcast targets=[10.77.0.255, 255.255.255.255]")));
    const QRect phoneWindow = windowIn(phoneNs, phoneEnv, QStringLiteral("Tarnwick"));
    // The phone window must come up at exactly 412x915 on its 600x1000 screen.
    QCOMPARE(phoneWindow.size(), QSize(412, 915));
    if (withShots)
        shotIn(phoneNs, phoneEnv, QStringLiteral("phone_connection_screen.png"));

    // The desktop's tile in Nearby Devices, named "<host>, <address>".
    const QRegularExpression named(QStringLiteral(", ") + QRegularExpression::escape(deskIp) + QStringLiteral("$"));
    A11yTree::Node node;
    QTRY_VERIFY2_WITH_TIMEOUT((node = tree.find(named, QStringLiteral("push button"))).found,
                              qPrintable("no tile for the desktop; the phone shows:\n" + tree.dump()), 30000);
    // Extents are screen coordinates on the phone's X server, so the centre can be handed to
    // xdotool there as it is.
    const QPoint tile = node.extents.center();
    const QString admitted = QStringLiteral("Handshake OK with ") + phoneIp;
    const QString asked = phoneIp + QStringLiteral(" (\"");
    // Either log line ends the clicking: admitted for a phone the desktop already knows, asked
    // when the desktop puts the pairing question.
    auto answered = [&] { return desk->err().contains(admitted) || desk->err().contains(asked); };
    // At most 10 clicks, each followed by up to 5 s of waiting, so about 50 s at worst.
    for (int attempt = 0; attempt < 10 && !answered(); ++attempt) {
        inNs(phoneNs, {"xdotool", "mousemove", QString::number(tile.x()), QString::number(tile.y()), "click", "1"}, phoneEnv);
        (void)QTest::qWaitFor(answered, 5000);
    }
    QVERIFY2(answered(), qPrintable(desk->err().right(3000) + "\n--- phone:\n" + phone->err().right(3000)));
    if (!desk->err().contains(admitted)) {
        // First contact: both screens show the same code; the person compares
        // them and allows the phone on the desktop.
        QTRY_VERIFY2_WITH_TIMEOUT(windowIn(deskNs, deskEnv, QStringLiteral("Allow this phone?")).isValid(),
                                  qPrintable(desk->err().right(3000)), 20000);
        // The code must read as two groups of three digits and be identical on both screens; on
        // the desktop it is looked for only inside the question's window.
        static const QRegularExpression codeName(QStringLiteral("^Pairing code \\d{3} \\d{3}$"));
        A11yTree::Node onPhone;
        QTRY_VERIFY2_WITH_TIMEOUT((onPhone = tree.find(codeName)).found,
                                  qPrintable("no code on the phone:\n" + tree.dump()), 20000);
        const A11yTree::Node onDesk = deskTree.find(codeName, {}, QStringLiteral("Allow this phone?"));
        QVERIFY2(onDesk.found, qPrintable("no code on the desktop:\n" + deskTree.dump()));
        QCOMPARE(onDesk.name, onPhone.name);
        if (withShots) {
            shotIn(phoneNs, phoneEnv, QStringLiteral("phone_pairing.png"));
            shotIn(deskNs, deskEnv, QStringLiteral("desktop_pairing.png"));
        }
        const A11yTree::Node allow =
            deskTree.find(QStringLiteral("Allow"), QStringLiteral("push button"), QStringLiteral("Allow this phone?"));
        QVERIFY2(allow.found, qPrintable(deskTree.dump()));
        // Allow is clicked on the desktop's own X server, through deskEnv's DISPLAY.
        inNs(deskNs, {"xdotool", "mousemove", QString::number(allow.extents.center().x()),
                      QString::number(allow.extents.center().y()), "click", "1"},
             deskEnv);
        QTRY_VERIFY2_WITH_TIMEOUT(desk->err().contains(admitted), qPrintable(desk->err().right(3000)), 20000);
    }
    QVERIFY2(desk->err().contains(QStringLiteral("TW Server: ") + admitted),
             qPrintable(desk->err().right(3000) + "\n--- phone:\n" + phone->err().right(3000)));
    // Once the question is gone, the probe goes above everything and covers
    // the whole screen, so it sees every injected click and key.
    QTRY_VERIFY_WITH_TIMEOUT(!windowIn(deskNs, deskEnv, QStringLiteral("Allow this phone?")).isValid(), 20000);
    // The probe's rectangle 0,0 1280x800 matches the desktop screen given to Xvfb; its 'ready '
    // line on standard output shows it is in place.
    probe = std::make_unique<NsProcess>(deskNs, builtProgram("tw_x_probe"), QStringList{"0", "0", "1280", "800"},
                                        deskEnv);
    QTRY_VERIFY_WITH_TIMEOUT(probe->out().contains(QStringLiteral("ready ")), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(phone->err().contains(QStringLiteral("Connection complete")), 10000);
}

} // namespace tw::test
