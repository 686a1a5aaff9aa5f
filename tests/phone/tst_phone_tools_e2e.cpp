// The phone's keyboard tool end to end: `tarnwick` and `tarnwick-phone` on
// their own X servers in two network namespaces; the phone connects, opens
// the toolbox, picks Keyboard and types "Hi!", which must arrive as typed
// text in a window on the desktop's X server. Needs root.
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

class TestPhoneToolsE2E : public QObject {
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

    void keyboardToolTypesOnTheDesktop()
    {
        // Short and unique per process: namespace and interface names stay small.
        DesktopAndPhone hosts(QStringLiteral("tk%1").arg(QCoreApplication::applicationPid() % 100000));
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
        
        // Found by broadcast: the phone knows no address yet.
        QTRY_VERIFY2_WITH_TIMEOUT(desk.err().contains(QStringLiteral("Discovery: replied running=true to ") + phoneIp + ":"),
                                  qPrintable(desk.err().right(3000) + "\n--- phone:\n" + phone.err().right(3000)), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(phone.err().contains(QStringLiteral("ServerDiscovery: fully started")), 20000);
        QVERIFY(phone.err().contains(QStringLiteral("broadcast targets=[10.77.0.255, 255.255.255.255]")));
        const QRect phoneWindow = windowIn(phoneNs, phoneEnv, QStringLiteral("Tarnwick"));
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
        const QPoint at = windowIn(phoneNs, phoneEnv, QStringLiteral("Tarnwick")).topLeft();
        auto click = [&](QPoint p) {
            inNs(phoneNs, {"xdotool", "mousemove", QString::number(at.x() + p.x()), QString::number(at.y() + p.y()),
                           "click", "1"}, phoneEnv);
        };
        // The toolbox button in the top bar, then the Keyboard cell (first of the sheet's grid).
        click(QPoint(289, 27));
        QTest::qWait(500); // stays: the sheet slides in before the shot
        shotIn(phoneNs, phoneEnv, QStringLiteral("phone_toolbox_e2e.png"));
        click(QPoint(78, 719));
        QTest::qWait(800); // the field takes the focus after its first frame
        shotIn(phoneNs, phoneEnv, QStringLiteral("phone_keyboard_tool_e2e.png"));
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
        shotIn(phoneNs, phoneEnv, QStringLiteral("phone_keyboard_typed_e2e.png"));
    }
};

QTEST_GUILESS_MAIN(TestPhoneToolsE2E)
#include "tst_phone_tools_e2e.moc"
