// The toolbox sheet and the keyboard and volume tools: the sheet plugged into
// a real trackpad screen connected to a scripted desktop on loopback; the key
// tools against a recorder of what they send, and once through the real
// connection service to see the packets.
#include "fake_clock.h"
#include "loopback_desktop.h"
#include "models/app_settings.h"
#include "platform/phone_platform.h"
#include "platform/preferences_store.h"
#include "ui/phone/tools/tool_registry.h"
#include "ui/phone/tools/system_keyboard_tool.h"
#include "ui/phone/tools/toolbox_sheet.h"
#include "ui/phone/tools/volume_tool.h"
#include "ui/phone/trackpad_screen.h"
#include "phone/connection_service.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>
#include <qcoro/qcorotask.h>

using namespace tw;
using namespace tw::test;

namespace {

// Stands in for the connection: each call is appended in order, and shift down and up are recorded
// as text, so tests compare whole key sequences.
struct RecordingSender : KeySender {
    QStringList sent;
    void sendKey(const QString &name) override { sent.append(name); }
    void sendKeyDown() override { sent.append(QStringLiteral("shift down")); }
    void sendKeyUp() override { sent.append(QStringLiteral("shift up")); }
};

// Wake lock and immersive mode do nothing here; light haptics are only counted, and
// keyboardButtons checks that count.
struct QuietPlatform : PhonePlatform {
    int haptics = 0;
    void setWakeLock(bool) override {}
    void setImmersive(bool) override {}
    void lightHaptic() override { ++haptics; }
};

// Member order matters: platform, clock, prefs, settings and desktop are built before the
// connection and screen that use them, and destroyed after them.
struct Session {
    QuietPlatform platform;
    FakeClock clock;
    MemoryPreferencesStore prefs;
    AppSettings settings;
    LoopbackDesktop desktop{QStringLiteral("studio-pc")};
    std::unique_ptr<ConnectionService> connection;
    std::unique_ptr<TrackpadScreen> screen;
    bool connected = false;

    Session()
    {
        // Set before the connection and screen exist, and cleared in the destructor, because the
        // registered platform is a member and would dangle once the Session is gone.
        PhonePlatform::setInstance(&platform);
        connection = std::make_unique<ConnectionService>(desktop.phoneOptions(&clock, &prefs));
        // Blocks until the connect coroutine finishes against the loopback desktop; the result is
        // only stored, so each test decides whether to check it.
        connected = QCoro::waitFor(connection->connect(QStringLiteral("127.0.0.1")));
        screen = std::make_unique<TrackpadScreen>(settings, *connection, &clock);
        screen->resize(412, 915);
        screen->show();
        QTest::qWaitForWindowExposed(screen.get());
    }
    ~Session() { PhonePlatform::setInstance(nullptr); }

    // Returns null when no toolbox sheet is open or when no cell shows the label, so callers check
    // it before clicking.
    ToolCell *cell(const QString &label) const
    {
        auto *sheet = qobject_cast<ToolboxSheet *>(screen->toolbox());
        if (!sheet)
            return nullptr;
        for (ToolCell *c : sheet->cells())
            if (c->label() == label)
                return c;
        return nullptr;
    }
};

// Sends real key events to the field, one per character, unlike the insertPlainText calls below,
// which skip the key handling.
void type(SystemKeyboardTool &tool, const QString &text) { QTest::keyClicks(tool.field(), text); }

} // namespace

class TestPhoneTools : public QObject {
    Q_OBJECT
private slots:
    // Five cells in three columns make a full first row and a second row whose two cells line up
    // under the first two columns.
    void sheetListsFiveCellsInThreeColumns()
    {
        Session s;
        QVERIFY(s.connected);
        s.screen->_openToolbox();
        auto *sheet = qobject_cast<ToolboxSheet *>(s.screen->toolbox());
        QVERIFY(sheet);
        QStringList labels;
        for (ToolCell *c : sheet->cells())
            labels << c->label();
        QCOMPARE(labels, (QStringList{"Keyboard", "Volume", "Files", "Terminal", "Ping"}));
        const auto cells = sheet->cells();
        // first row of three, second row of two, left-aligned under the first
        QCOMPARE(cells[1]->y(), cells[0]->y());
        QCOMPARE(cells[2]->y(), cells[0]->y());
        QVERIFY(cells[3]->y() > cells[0]->y());
        QCOMPARE(cells[4]->y(), cells[3]->y());
        QCOMPARE(cells[3]->x(), cells[0]->x());
        QCOMPARE(cells[4]->x(), cells[1]->x());
    }

    // A second pick while a panel is open swaps the panel for the new tool rather than stacking
    // it.
    void pickingReplacesThePanel()
    {
        Session s;
        s.screen->_openToolbox();
        QTest::mouseClick(s.cell("Volume"), Qt::LeftButton);
        QTRY_VERIFY(!s.screen->toolbox());
        QCOMPARE(s.screen->activeTool(), std::optional<TWTool>(TWTool::volume));
        QVERIFY(qobject_cast<VolumeTool *>(s.screen->toolPanel()));
        s.screen->_openToolbox();
        QTest::mouseClick(s.cell("Keyboard"), Qt::LeftButton);
        QTRY_VERIFY(!s.screen->toolbox());
        QVERIFY(qobject_cast<SystemKeyboardTool *>(s.screen->toolPanel()));
        // the panel sits at the bottom edge
        QCOMPARE(s.screen->toolPanel()->geometry().bottom(), s.screen->rect().bottom());
    }

    // One row per tool: the label on its tile, the tool it must activate and the class name of the
    // panel it opens.
    void eachCellOpensItsPanel_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<TWTool>("tool");
        QTest::addColumn<QString>("panelClass");
        QTest::newRow("keyboard") << "Keyboard" << TWTool::systemKeyboard << "tw::SystemKeyboardTool";
        QTest::newRow("volume") << "Volume" << TWTool::volume << "tw::VolumeTool";
        QTest::newRow("files") << "Files" << TWTool::files << "tw::FilesTool";
        QTest::newRow("terminal") << "Terminal" << TWTool::terminal << "tw::TerminalTool";
        QTest::newRow("ping") << "Ping" << TWTool::ping << "tw::PingTool";
    }
    void eachCellOpensItsPanel()
    {
        QFETCH(QString, label);
        QFETCH(TWTool, tool);
        QFETCH(QString, panelClass);
        Session s;
        QVERIFY(s.connected);
        s.screen->_openToolbox();
        // found as a user finds it: by the text on the tile
        QVERIFY(s.cell(label));
        QCOMPARE(s.cell(label)->objectName(), "toolCell_" + label);
        QTest::mouseClick(s.cell(label), Qt::LeftButton);
        QTRY_VERIFY(!s.screen->toolbox());
        QCOMPARE(s.screen->activeTool(), std::optional<TWTool>(tool));
        QVERIFY(s.screen->toolPanel());
        // className() includes the namespace, hence the tw:: prefix in the expected names.
        QCOMPARE(QString::fromLatin1(s.screen->toolPanel()->metaObject()->className()), panelClass);
        QVERIFY(s.screen->toolPanel()->isVisible());
        // its close action closes it
        auto *close = s.screen->toolPanel()->findChild<QAbstractButton *>(QStringLiteral("toolCloseButton"));
        QVERIFY(close);
        QTest::mouseClick(close, Qt::LeftButton);
        QTRY_VERIFY(!s.screen->toolPanel());
        QVERIFY(!s.screen->activeTool());
    }

    void tappingTheScrimKeepsTheActiveTool()
    {
        Session s;
        s.screen->openTool(TWTool::volume);
        s.screen->_openToolbox();
        // (200, 40) is near the top of the toolbox overlay, on the scrim above the sheet, so the
        // tap only dismisses the sheet.
        QTest::mouseClick(s.screen->toolbox(), Qt::LeftButton, {}, QPoint(200, 40));
        QTRY_VERIFY(!s.screen->toolbox());
        QCOMPARE(s.screen->activeTool(), std::optional<TWTool>(TWTool::volume));
    }

    void pressShrinksAndSlidingOffRestoresWithoutPicking()
    {
        Session s;
        s.screen->_openToolbox();
        ToolCell *c = s.cell("Ping");
        QVERIFY(c);
        QTest::mousePress(c, Qt::LeftButton, {}, c->rect().center());
        QVERIFY(c->isPressedState());
        QTRY_COMPARE(c->scale(), ToolCell::pressedScale);
        // Built by hand so that the move carries the held left button in its buttons state while
        // pointing 40 pixels past the cell's bottom-right corner.
        QMouseEvent move(QEvent::MouseMove, QPointF(c->width() + 40, c->height() + 40),
                         c->mapToGlobal(QPointF(c->width() + 40, c->height() + 40)), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(c, &move);
        QVERIFY(!c->isPressedState());
        QTRY_COMPARE(c->scale(), 1.0);
        // The release lands outside the cell, so nothing is picked and the sheet stays open.
        QTest::mouseRelease(c, Qt::LeftButton, {}, QPoint(c->width() + 40, c->height() + 40));
        QVERIFY(s.screen->toolbox());
        QVERIFY(!s.screen->activeTool());
    }

    // Expected sends: ASCII capitals go as the lower-case key inside shift down and up, and
    // shifted symbols go as their unshifted key (! as 1, ? as /, ~ as `, | as \, " as ').
    void keyboardTyping_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("sent");
        QTest::newRow("Hi!") << "Hi!"
                             << QStringList{"shift down", "h", "shift up", "i", "shift down", "1", "shift up"};
        QTest::newRow("space and line break") << "a \n" << QStringList{"a", "space", "enter"};
        QTest::newRow("shift table") << "?~|\"" << QStringList{"shift down", "/", "shift up", "shift down", "`",
                                                                 "shift up", "shift down", "\\", "shift up",
                                                                 "shift down", "'", "shift up"};
        QTest::newRow("digits and accents unchanged") << "7.é" << QStringList{"7", ".", "é"};
        QTest::newRow("only ASCII capitals take shift") << "ÉZ" << QStringList{"É", "shift down", "z", "shift up"};
        // The emoji is one code point stored as a surrogate pair and goes as one key; the flag is
        // two regional-indicator code points and goes as two keys.
        QTest::newRow("emoji is one key") << QString::fromUtf8("a😀b") << QStringList{"a", QString::fromUtf8("😀"), "b"};
        QTest::newRow("flag is its two code points")
            << QString::fromUtf8("🇫🇷") << QStringList{QString::fromUtf8("🇫"), QString::fromUtf8("🇷")};
    }
    void keyboardTyping()
    {
        QFETCH(QString, typed);
        QFETCH(QStringList, sent);
        QuietPlatform platform;
        PhonePlatform::setInstance(&platform);
        RecordingSender rec;
        SystemKeyboardTool tool(rec, [] {});
        // insert as the phone keyboard's input would, one character (or pair) at a time
        for (int i = 0; i < typed.size(); ++i) {
            const bool pair = typed[i].isHighSurrogate();
            tool.field()->insertPlainText(typed.mid(i, pair ? 2 : 1));
            i += pair ? 1 : 0;
        }
        QCOMPARE(rec.sent, sent);
        PhonePlatform::setInstance(nullptr);
    }

    void keyboardDeletionsAndReplacement()
    {
        RecordingSender rec;
        SystemKeyboardTool tool(rec, [] {});
        tool.show();
        type(tool, "hello");
        rec.sent.clear();
        for (int i = 0; i < 3; ++i)
            QTest::keyClick(tool.field(), Qt::Key_Backspace);
        QCOMPARE(rec.sent, (QStringList{"backspace", "backspace", "backspace"}));
        rec.sent.clear();
        type(tool, "llo");
        rec.sent.clear();
        // "he" plus "llo" is five characters again; replacing them all with "x" makes the text
        // four characters shorter, and only that difference is sent.
        tool.field()->selectAll();
        QTest::keyClicks(tool.field(), "x");
        // length diff only: four shorter, the letter itself is not sent
        QCOMPARE(rec.sent, (QStringList{"backspace", "backspace", "backspace", "backspace"}));
        QCOMPARE(tool.field()->toPlainText(), QStringLiteral("x"));
    }

    void keyboardDeletesAnEmojiWithOneBackspace()
    {
        QuietPlatform platform;
        PhonePlatform::setInstance(&platform);
        RecordingSender rec;
        SystemKeyboardTool tool(rec, [] {});
        tool.field()->insertPlainText(QStringLiteral("a"));
        tool.field()->insertPlainText(QString::fromUtf8("😀"));
        tool.field()->insertPlainText(QString::fromUtf8("🎉"));
        rec.sent.clear();
        // "a😀🎉" loses the party emoji, two UTF-16 units, for a single backspace.
        tool.findChild<QPushButton *>("key_⌫")->click();
        QCOMPARE(tool.field()->toPlainText(), QString::fromUtf8("a😀"));
        // Dropping 😀 (again two units) adds exactly one more backspace, so the length difference
        // is counted per emoji, not per UTF-16 unit.
        tool.field()->setPlainText(QStringLiteral("a"));
        QCOMPARE(rec.sent, (QStringList{"backspace", "backspace"}));
        PhonePlatform::setInstance(nullptr);
    }

    void keyboardButtons()
    {
        QuietPlatform platform;
        PhonePlatform::setInstance(&platform);
        RecordingSender rec;
        SystemKeyboardTool tool(rec, [] {});
        tool.findChild<QPushButton *>("key_⌫")->click();
        QCOMPARE(rec.sent, QStringList{"backspace"}); // empty field: sent directly
        type(tool, "ab");
        rec.sent.clear();
        tool.findChild<QPushButton *>("key_⌫")->click();
        QCOMPARE(rec.sent, QStringList{"backspace"});
        QCOMPARE(tool.field()->toPlainText(), QStringLiteral("a"));
        rec.sent.clear();
        tool.findChild<QPushButton *>("key_Enter")->click();
        QCOMPARE(rec.sent, QStringList{"enter"});
        // Enter both sends "enter" and puts the newline into the field, so the field stays in step
        // without a second send.
        QCOMPARE(tool.field()->toPlainText(), QStringLiteral("a\n"));
        rec.sent.clear();
        for (const char *label : {"Tab", "Esc", "↑", "→", "Ctrl", "Win/Cmd", "F1", "F12"})
            tool.findChild<QPushButton *>(QStringLiteral("key_") + QString::fromUtf8(label))->click();
        // Labels map to key names, e.g. Win/Cmd to meta and the arrows to up and right.
        QCOMPARE(rec.sent, (QStringList{"tab", "escape", "up", "right", "ctrl", "meta", "f1", "f12"}));
        // Eleven haptics: two backspace clicks, one Enter and the eight keys above; the clear
        // click comes after this check.
        QCOMPARE(platform.haptics, 11);
        // clear sends nothing; typing afterwards is new text
        rec.sent.clear();
        tool.findChild<QPushButton *>("clearButton")->click();
        QVERIFY(tool.field()->toPlainText().isEmpty());
        type(tool, "q");
        QCOMPARE(rec.sent, QStringList{"q"});
        PhonePlatform::setInstance(nullptr);
    }

    void volumeButtons()
    {
        QuietPlatform platform;
        PhonePlatform::setInstance(&platform);
        RecordingSender rec;
        VolumeTool tool(rec, [] {});
        tool.findChild<QPushButton *>("volumeMute")->click();
        // A second mute press is sent again; nothing suppresses the repeat.
        tool.findChild<QPushButton *>("volumeMute")->click();
        tool.findChild<QPushButton *>("volumeDown")->click();
        for (const char *name : {"mediaPrev", "mediaPlay", "mediaNext"})
            tool.findChild<QPushButton *>(name)->click();
        QCOMPARE(rec.sent, (QStringList{"volumemute", "volumemute", "volumedown", "mediaprev", "mediaplay",
                                        "medianext"}));
        rec.sent.clear();
        // A zero step sends no key at all.
        tool._bumpVolume(0);
        QVERIFY(rec.sent.isEmpty());
        PhonePlatform::setInstance(nullptr);
    }

    // Held down past the long-press time, Vol + sends five presses through
    // the real connection, and the release adds no sixth.
    void volumeLongPressSendsFiveOverTheWire()
    {
        Session s;
        QVERIFY(s.connected);
        s.screen->openTool(TWTool::volume);
        auto *up = s.screen->toolPanel()->findChild<QPushButton *>("volumeUp");
        QVERIFY(up);
        QTest::mousePress(up, Qt::LeftButton);
        // The desktop records each packet it receives; polling stops once five volumeup packets
        // have come in, or fails after 10 s.
        QTRY_VERIFY_WITH_TIMEOUT(s.desktop.packets.filter("volumeup").size() == 5, 10000);
        QTest::mouseRelease(up, Qt::LeftButton);
        // Sent after the release and awaited on the desktop, so the recount below runs only after
        // a packet sent after the release has arrived.
        s.connection->sendKey(QStringLiteral("sentinel"));
        QTRY_VERIFY_WITH_TIMEOUT(s.desktop.packets.filter("sentinel").size() == 1, 10000);
        QCOMPARE(s.desktop.packets.filter("volumeup").size(), 5);
    }
};

QTEST_MAIN(TestPhoneTools)
#include "tst_phone_tools.moc"
