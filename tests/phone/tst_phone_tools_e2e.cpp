// The phone's keyboard tool end to end: `tarnwick` and `tarnwick-phone` on
// their own X servers in two network namespaces; the phone connects, opens
// the toolbox, picks Keyboard and types "Hi!", which must arrive as typed
// text in a window on the desktop's X server. The phone's buttons are found
// through its accessibility tree, by their text. Needs root.
#include "a11y_tree.h"
#include "ns_hosts.h"
#include "test_helpers.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace tw::test;

class TestPhoneToolsE2E : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        requireDesktopAndPhone();
        requireProgram(QStringLiteral("dbus-daemon")); // the accessibility bus
    }

    void keyboardToolTypesOnTheDesktop()
    {
        A11yTree tree; // outlives the programs that publish on it
        QVERIFY2(tree.ok(), qPrintable(tree.error()));
        // Short and unique per process: namespace and interface names stay small.
        ConnectedPhone run(QStringLiteral("tk%1").arg(QCoreApplication::applicationPid() % 100000));
        tree.addTo(run.hosts.phone.env);
        run.connect(false, tree);
        if (QTest::currentTestFailed())
            return;
        NsProcess &desk = *run.desk;
        NsProcess &probe = *run.probe;
        NsProcess &phone = *run.phone;
        const QString phoneNs = run.hosts.phone.ns;
        const QProcessEnvironment phoneEnv = run.hosts.phone.env;
        const QString window = QStringLiteral("Tarnwick");
        auto click = [&](QPoint p) {
            inNs(phoneNs, {"xdotool", "mousemove", QString::number(p.x()), QString::number(p.y()), "click", "1"},
                 phoneEnv);
        };
        auto shown = [&](const QString &name, const QString &role) {
            A11yTree::Node node;
            (void)QTest::qWaitFor([&] { return (node = tree.find(name, role, window)).found; }, 20000);
            return node;
        };
        // The toolbox button in the top bar, then the Keyboard cell of the sheet.
        const A11yTree::Node tools = shown(QStringLiteral("Tools"), QStringLiteral("push button"));
        QVERIFY2(tools.found, qPrintable("no Tools button; the phone shows:\n" + tree.dump()));
        click(tools.extents.center());
        const A11yTree::Node keyboard = shown(QStringLiteral("Keyboard"), QStringLiteral("push button"));
        QVERIFY2(keyboard.found, qPrintable("no Keyboard cell; the phone shows:\n" + tree.dump()));
        shotIn(phoneNs, phoneEnv, QStringLiteral("phone_toolbox_e2e.png"));
        click(keyboard.extents.center());
        // The panel is up when its title shows; its field takes the focus after its first frame.
        QVERIFY2(shown(QStringLiteral("System Keyboard"), {}).found, qPrintable(tree.dump()));
        const QString id = inNs(phoneNs, {"xdotool", "search", "--onlyvisible", "--name", "^Tarnwick$"}, phoneEnv)
                               .split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                               .value(0);
        inNs(phoneNs, {"xdotool", "windowfocus", "--sync", id}, phoneEnv);
        QTRY_VERIFY2_WITH_TIMEOUT(tree.find(QString(), QStringLiteral("text"), window).focused, qPrintable(tree.dump()), 20000);
        shotIn(phoneNs, phoneEnv, QStringLiteral("phone_keyboard_tool_e2e.png"));
        inNs(phoneNs, {"xdotool", "type", "--delay", "120", "Hi!"}, phoneEnv);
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
