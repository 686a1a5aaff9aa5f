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

using namespace tw::test;

class TestPhoneToolsE2E : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        requireDesktopAndPhone();
    }

    void keyboardToolTypesOnTheDesktop()
    {
        // Short and unique per process: namespace and interface names stay small.
        ConnectedPhone run(QStringLiteral("tk%1").arg(QCoreApplication::applicationPid() % 100000));
        run.connect(false);
        if (QTest::currentTestFailed())
            return;
        NsProcess &desk = *run.desk;
        NsProcess &probe = *run.probe;
        NsProcess &phone = *run.phone;
        const QString phoneNs = run.hosts.phone.ns;
        const QProcessEnvironment phoneEnv = run.hosts.phone.env;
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
