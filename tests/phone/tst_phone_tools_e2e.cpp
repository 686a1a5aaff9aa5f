// The phone's keyboard tool end to end: `tarnwick` and `tarnwick-phone` on
// their own X servers in two network namespaces; the phone connects, opens
// the toolbox, picks Keyboard and types "Hi!", which must arrive as typed
// text in a window on the desktop's X server. Needs root.
#include "netns.h"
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
const QString shots = QStringLiteral("/work/shots");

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
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath("config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath("data"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath("cache"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath("run"));
    QDir(home.path()).mkpath(QStringLiteral("run"));
    QFile::setPermissions(home.filePath("run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return env;
}

} // namespace

class TestPhoneToolsE2E : public QObject {
    Q_OBJECT

    // Runs a command inside a namespace against the given environment's display.
    QString inNs(const QString &ns, const QStringList &command, const QProcessEnvironment &env, int *code = nullptr)
    {
        return runProgram(QStringLiteral("ip"), QStringList{"netns", "exec", ns} + command, 10000, env, code);
    }
    QPoint pointer(const QString &ns, const QProcessEnvironment &env)
    {
        const QString out = inNs(ns, {"xdotool", "getmouselocation", "--shell"}, env);
        static const QRegularExpression re(QStringLiteral("X=(\\d+)\\s+Y=(\\d+)"));
        const auto m = re.match(out);
        return m.hasMatch() ? QPoint(m.captured(1).toInt(), m.captured(2).toInt()) : QPoint(-1, -1);
    }
    // The geometry of the first visible window whose name is exactly name.
    QRect window(const QString &ns, const QProcessEnvironment &env, const QString &name)
    {
        const QString ids = inNs(ns, {"xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"}, env);
        const QString id = ids.split(QLatin1Char('\n'), Qt::SkipEmptyParts).value(0);
        if (id.isEmpty())
            return {};
        const QString out = inNs(ns, {"xdotool", "getwindowgeometry", "--shell", id}, env);
        auto value = [&out](const char *key) {
            const QRegularExpression re(QStringLiteral("%1=(-?\\d+)").arg(QLatin1String(key)));
            return re.match(out).captured(1).toInt();
        };
        return QRect(value("X"), value("Y"), value("WIDTH"), value("HEIGHT"));
    }
    void shot(const QString &ns, const QProcessEnvironment &env, const QString &file)
    {
        QDir().mkpath(shots);
        int code = -1;
        inNs(ns, {"import", "-window", "root", shots + "/" + file}, env, &code);
        QVERIFY2(code == 0 && QFile::exists(shots + "/" + file), qPrintable("no screenshot " + file));
    }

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

    void keyboardToolTypesOnTheDesktop()
    {
        // Short and unique per process: namespace and interface names stay small.
        Namespaces net(QStringLiteral("tk%1").arg(QCoreApplication::applicationPid() % 100000));
        QVERIFY2(net.ok, qPrintable("could not build the namespaces: " + net.output));
        const QString deskNs = net.ns(QStringLiteral("desk"));
        const QString phoneNs = net.ns(QStringLiteral("phone"));

        const int deskDisplay = freeDisplay(300 + int(QCoreApplication::applicationPid() % 300));
        NsProcess deskX(deskNs, QStringLiteral("Xvfb"),
                        {QStringLiteral(":%1").arg(deskDisplay), "-noreset", "-nolisten", "tcp", "-screen", "0", "1280x800x24"});
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(deskDisplay)), 10000);
        const int phoneDisplay = freeDisplay(deskDisplay + 1);
        NsProcess phoneX(phoneNs, QStringLiteral("Xvfb"),
                         {QStringLiteral(":%1").arg(phoneDisplay), "-noreset", "-nolisten", "tcp", "-screen", "0", "600x1000x24"});
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(phoneDisplay)), 10000);

        QTemporaryDir deskHome, phoneHome;
        const QProcessEnvironment deskEnv = programEnv(deskDisplay, deskHome);
        const QProcessEnvironment phoneEnv = programEnv(phoneDisplay, phoneHome);

        NsProcess desk(deskNs, builtProgram("tarnwick"), {}, deskEnv);
        QTRY_VERIFY2_WITH_TIMEOUT(desk.err().contains(QStringLiteral("TW Server: Listening on ") + deskIp),
                                  qPrintable("desktop output:\n" + desk.err()), 30000);
        // The desktop's window shows 2 s after start; the probe goes above it
        // and covers the whole screen, so it sees every injected click.
        QTRY_VERIFY_WITH_TIMEOUT(window(deskNs, deskEnv, QStringLiteral("Tarnwick")).isValid(), 20000);
        NsProcess probe(deskNs, builtProgram("tw_x_probe"), {"0", "0", "1280", "800"}, deskEnv);
        QTRY_VERIFY_WITH_TIMEOUT(probe.out().contains(QStringLiteral("ready ")), 20000);

        NsProcess phone(phoneNs, builtProgram("tarnwick-phone"), {}, phoneEnv);
        QTRY_VERIFY2_WITH_TIMEOUT(window(phoneNs, phoneEnv, QStringLiteral("Tarnwick")).isValid(),
                                  qPrintable("phone output:\n" + phone.err()), 30000);
        
        // Found by broadcast: the phone knows no address yet.
        QTRY_VERIFY2_WITH_TIMEOUT(desk.err().contains(QStringLiteral("Discovery: replied running=true to ") + phoneIp + ":"),
                                  qPrintable(desk.err().right(3000) + "\n--- phone:\n" + phone.err().right(3000)), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(phone.err().contains(QStringLiteral("ServerDiscovery: fully started")), 20000);
        QVERIFY(phone.err().contains(QStringLiteral("broadcast targets=[10.77.0.255, 255.255.255.255]")));
        const QRect phoneWindow = window(phoneNs, phoneEnv, QStringLiteral("Tarnwick"));
        QCOMPARE(phoneWindow.size(), QSize(412, 915));
        
        // The first tile of Nearby Devices sits under the card's heading.
        const QPoint tile = phoneWindow.topLeft() + QPoint(100, 175);
        for (int attempt = 0; attempt < 10 && !desk.err().contains(QStringLiteral("Handshake OK with ") + phoneIp); ++attempt) {
            inNs(phoneNs, {"xdotool", "mousemove", QString::number(tile.x()), QString::number(tile.y()), "click", "1"}, phoneEnv);
            (void)QTest::qWaitFor([&] { return desk.err().contains(QStringLiteral("Handshake OK with ") + phoneIp); }, 3000);
        }
        QVERIFY2(desk.err().contains(QStringLiteral("TW Server: Handshake OK with ") + phoneIp),
                 qPrintable(desk.err().right(3000) + "\n--- phone:\n" + phone.err().right(3000)));
        QTRY_VERIFY_WITH_TIMEOUT(phone.err().contains(QStringLiteral("Connection complete")), 10000);
        const QPoint at = window(phoneNs, phoneEnv, QStringLiteral("Tarnwick")).topLeft();
        auto click = [&](QPoint p) {
            inNs(phoneNs, {"xdotool", "mousemove", QString::number(at.x() + p.x()), QString::number(at.y() + p.y()),
                           "click", "1"}, phoneEnv);
        };
        // The toolbox button in the top bar, then the Keyboard cell (first of the sheet's grid).
        click(QPoint(289, 27));
        QTest::qWait(500); // stays: the sheet slides in before the shot
        shot(phoneNs, phoneEnv, QStringLiteral("phone_toolbox_e2e.png"));
        click(QPoint(78, 719));
        QTest::qWait(800); // the field takes the focus after its first frame
        shot(phoneNs, phoneEnv, QStringLiteral("phone_keyboard_tool_e2e.png"));
        const QString id = inNs(phoneNs, {"xdotool", "search", "--onlyvisible", "--name", "^Tarnwick$"}, phoneEnv)
                               .split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                               .value(0);
        inNs(phoneNs, {"xdotool", "windowfocus", "--sync", id, "type", "--delay", "120", "Hi!"}, phoneEnv);
        // The probe has the desktop's focus and reports each key press with its
        // text as hexadecimal code points ("key 0x48 mods=0x2000000 text=48").
        auto typedText = [&probe] {
            QString typed;
            for (const QString &line : probe.out().split(QLatin1Char('\n'))) {
                if (!line.startsWith(QLatin1String("key ")))
                    continue;
                const QString text = line.section(QStringLiteral("text="), 1);
                for (const QString &cp : text.split(QLatin1Char(','), Qt::SkipEmptyParts))
                    typed += QChar(char16_t(cp.toUInt(nullptr, 16)));
            }
            return typed;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(typedText().contains(QLatin1Char('!')),
                                  qPrintable(probe.out().right(2000) + "\n--- desk:\n" + desk.err().right(2000)
                                             + "\n--- phone:\n" + phone.err().right(2000)), 15000);
        QCOMPARE(typedText(), QStringLiteral("Hi!"));
        shot(phoneNs, phoneEnv, QStringLiteral("phone_keyboard_typed_e2e.png"));
    }
};

QTEST_GUILESS_MAIN(TestPhoneToolsE2E)
#include "tst_phone_tools_e2e.moc"
