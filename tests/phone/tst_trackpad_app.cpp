// The trackpad as tarnwick-phone builds it (the default factory: volume
// control and the registry's tools), opened by the connection screen after a
// real handshake with a real input server on loopback. What the phone types
// arrives as the desktop's decoded key events.
#include "loopback_desktop.h"
#include "fake_clock.h"
#include "phone/sound_control.h"
#include "platform/phone_platform.h"
#include "platform/preferences_store.h"
#include "test_helpers.h"
#include "ui/phone/connection_screen.h"
#include "ui/phone/tools/system_keyboard_tool.h"
#include "ui/phone/tools/toolbox_sheet.h"
#include "ui/phone/trackpad_screen.h"
#include "ui/phone/volume_control.h"
#include "ui/widgets/navigator.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QtTest>
#include <qcoro/qcorotask.h>

using namespace tw;
using namespace tw::test;

namespace {

// Installed as the SoundControl instance for the whole run; both overrides do nothing, so
// connecting and disconnecting play no sound.
struct NoSound : SoundControl {
    void onConnected(const QString &, const QByteArray &) override {}
    void onDisconnected() override {}
};

// Installed as the PhonePlatform instance; wake lock, immersive mode and haptic requests are
// accepted and ignored, so the screens open without any system service behind them.
struct QuietPlatform : PhonePlatform {
    void setWakeLock(bool) override {}
    void setImmersive(bool) override {}
    void lightHaptic() override {}
};

// The real input server on free loopback ports, recording decoded events.
struct Desk {
    // The name given here is the one the phone receives in the handshake.
    LoopbackDesktop server{QStringLiteral("studio-pc")};

    // The input events the desktop opened, in order.
    QList<MouseEvent> events() const
    {
        // Decodes every packet the server has recorded so far, in arrival order; packets that
        // MouseEvent::decode rejects are dropped instead of failing the test.
        QList<MouseEvent> out;
        for (const QString &p : server.packets)
            if (const auto e = MouseEvent::decode(p.toUtf8()))
                out.append(*e);
        return out;
    }

    // Waits up to 10 s for a key press named sentinel, then returns the names of the key presses
    // before its first occurrence, skipping every other event kind. For example, presses a, 🎉, b,
    // tab, x give {a, 🎉, b}.
    QStringList keysUntil(const QString &sentinel)
    {
        auto arrived = [&] {
            for (const MouseEvent &e : events())
                if (e.kind() == MouseEvent::Kind::keyPress && e.key().key == sentinel)
                    return true;
            return false;
        };
        // On failure, QTRY_VERIFY_WITH_TIMEOUT ends with a bare return, which a function returning
        // QStringList cannot contain. The void lambda absorbs that return, the failure is still
        // recorded, and the list below is built from whatever did arrive.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(arrived(), 10000); }();
        QStringList keys;
        for (const MouseEvent &e : events()) {
            if (e.kind() != MouseEvent::Kind::keyPress)
                continue;
            if (e.key().key == sentinel)
                break;
            keys.append(e.key().key);
        }
        return keys;
    }
};

// The phone: the connection screen with the program's default factories.
struct Phone {
    // Drives the screen's timers, so long presses and delays need no real waiting.
    FakeClock clock;
    MemoryPreferencesStore prefs;
    Navigator nav;
    // The navigator holds this page; the destructor below deletes it.
    ClientSettingsScreen *screen = nullptr;

    // Seed values are written into the store before the screen and its connection options are
    // built from that same store.
    Phone(const Desk &desk, const QVariantMap &seed)
    {
        for (auto it = seed.begin(); it != seed.end(); ++it)
            prefs.setValue(it.key(), it.value());
        ClientSettingsScreen::Dependencies deps;
        deps.preferences = &prefs;
        deps.clock = &clock;
        deps.connection = desk.server.phoneOptions(&clock, &prefs);
        // Discovery sees no local interfaces and broadcasts only to loopback, on a port taken from
        // freePorts, so probes never leave the machine.
        deps.discovery.interfaceAddresses = [](QString *) { return std::optional<QList<QHostAddress>>(QList<QHostAddress>{}); };
        deps.discovery.limitedBroadcast = QStringLiteral("127.0.0.1");
        deps.discovery.probePort = freePorts(1).value(0);
        screen = new ClientSettingsScreen(deps);
        nav.resize(412, 915);
        nav.push(screen);
        nav.show();
    }
    // Pops every page above the first one, then deletes the page that remains, which is the
    // connection screen.
    ~Phone()
    {
        while (nav.depth() > 1)
            nav.pop();
        delete nav.current();
    }

    // Null until the navigator's current page is a TrackpadScreen; connect() polls this.
    TrackpadScreen *trackpad() const { return qobject_cast<TrackpadScreen *>(nav.current()); }

    // Types the address and taps Connect, as the user does.
    void connect()
    {
        // The manual link brings up the address field. The field is cleared so the typed address
        // cannot be appended to a stored one.
        screen->findChild<QPushButton *>(QStringLiteral("manualLink"))->click();
        QLineEdit *field = screen->addressField();
        field->clear();
        QTest::keyClicks(field, QStringLiteral("127.0.0.1"));
        auto *button = screen->findChild<QPushButton *>(QStringLiteral("connectButton"));
        // The button is scrolled into view first, so it is clicked where a user could reach it.
        screen->findChild<QScrollArea *>(QStringLiteral("connectionScroll"))->ensureWidgetVisible(button);
        QTest::mouseClick(button, Qt::LeftButton);
        // Covers the handshake and the navigation to the trackpad; the test fails after 10 s.
        QTRY_VERIFY_WITH_TIMEOUT(trackpad() != nullptr, 10000);
    }
};

} // namespace

// initTestCase installs the quiet sound and platform singletons for every test, and
// cleanupTestCase clears them before these members are destroyed.
class TestTrackpadApp : public QObject {
    Q_OBJECT

    NoSound sound;
    QuietPlatform platform;

private slots:
    void initTestCase()
    {
        SoundControl::setInstance(&sound);
        PhonePlatform::setInstance(&platform);
    }
    void cleanupTestCase()
    {
        PhonePlatform::setInstance(nullptr);
        SoundControl::setInstance(nullptr);
    }

    void speakerButtonOpensThePopupAndLongPressMutes()
    {
        Desk desk;
        // A stored volume of 0.7 with sound enabled should show the "loud" icon and 70% in the
        // popup.
        Phone phone(desk, {{QStringLiteral("sound_enabled"), true}, {QStringLiteral("sound_volume"), 0.7}});
        phone.connect();
        TrackpadScreen *pad = phone.trackpad();
        QVERIFY(pad);

        // The cast yields null if the top bar's volume slot holds anything other than a
        // VolumeButton.
        auto *button = qobject_cast<VolumeButton *>(pad->volumeButton());
        QVERIFY2(button, "the top bar holds the placeholder, not the volume control's button");
        QCOMPARE(button->iconName(), QStringLiteral("loud"));
        auto *popup = pad->findChild<VolumePopup *>(QStringLiteral("volumePopup"));
        QVERIFY(popup);
        QVERIFY(!popup->isVisible());

        // A tap shows the slider with the stored volume.
        QTest::mouseClick(button, Qt::LeftButton);
        QTRY_VERIFY(popup->isVisible());
        QCOMPARE(popup->percentText(), QStringLiteral("70%"));

        // A long press mutes and remembers it.
        QTest::mousePress(button, Qt::LeftButton);
        // Advancing the fake clock by longPressMs between press and release turns the press into a
        // long press.
        phone.clock.advance(VolumeButton::longPressMs);
        QTest::mouseRelease(button, Qt::LeftButton);
        QCOMPARE(button->iconName(), QStringLiteral("off"));
        QCOMPARE(popup->percentText(), QStringLiteral("0%"));
        // Polled, in case the preference is written after the release returns.
        QTRY_COMPARE(phone.prefs.value(QStringLiteral("sound_enabled")).toBool(), false);

        // The toolbox is the tools' own sheet.
        pad->_openToolbox();
        QVERIFY(qobject_cast<ToolboxSheet *>(pad->toolbox()));
    }

    // Each row pairs the text insertions with the key names the desktop should decode: one key per
    // code point. 𝄞 lies outside the BMP but still counts as one key, and a flag made of two
    // regional indicators counts as two.
    void typedCharactersArriveAsTyped_data()
    {
        QTest::addColumn<QStringList>("typed"); // one insertion each, as the phone keyboard commits them
        QTest::addColumn<QStringList>("keys");  // the desktop's decoded key names
        QTest::newRow("emoji") << QStringList{QString::fromUtf8("😀")} << QStringList{QString::fromUtf8("😀")};
        QTest::newRow("letters around an emoji")
            << QStringList{"a", QString::fromUtf8("🎉"), "b"} << QStringList{"a", QString::fromUtf8("🎉"), "b"};
        QTest::newRow("pasted at once")
            << QStringList{QString::fromUtf8("é日𝄞")}
            << QStringList{QString::fromUtf8("é"), QString::fromUtf8("日"), QString::fromUtf8("𝄞")};
        QTest::newRow("flag: two code points")
            << QStringList{QString::fromUtf8("🇳🇱")} << QStringList{QString::fromUtf8("🇳"), QString::fromUtf8("🇱")};
    }
    // Opens the system keyboard tool, inserts each piece into its field, then presses Tab, which
    // arrives as "tab" and marks the end. Only keys sent before it are compared.
    void typedCharactersArriveAsTyped()
    {
        QFETCH(QStringList, typed);
        QFETCH(QStringList, keys);
        Desk desk;
        Phone phone(desk, {});
        phone.connect();
        TrackpadScreen *pad = phone.trackpad();
        QVERIFY(pad);
        // Opened directly on the screen rather than through the toolbox.
        pad->openTool(TWTool::systemKeyboard);
        auto *tool = qobject_cast<SystemKeyboardTool *>(pad->toolPanel());
        QVERIFY(tool);
        for (const QString &piece : typed)
            tool->field()->insertPlainText(piece);
        tool->pressButton(QStringLiteral("Tab")); // the sentinel
        QCOMPARE(desk.keysUntil(QStringLiteral("tab")), keys);
    }
};

QTEST_MAIN(TestTrackpadApp)
#include "tst_trackpad_app.moc"
