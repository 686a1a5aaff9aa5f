// The phone's sound controls: the settings card, the trackpad's volume
// button and popup, driven with a FakeClock and a SoundService whose player
// records; the connection case uses a real input server on loopback.
#include "../audio/audio_test_util.h"
#include "fake_clock.h"
#include "log_capture.h"
#include "models/app_settings.h"
#include "platform/preferences_store.h"
#include "ui/phone/sound_settings_card.h"
#include "ui/phone/volume_control.h"
#include "phone/connection_service.h"
#include "../phone/loopback_desktop.h"
#include "phone/sound_service.h"
#include "test_helpers.h"
#include "ui/widgets/switch_tile.h"

#include <QSlider>
#include <QTcpServer>
#include <QtTest>

using namespace tw;
using namespace tw::test;

namespace {

// The trackpad surface beneath the popup: counts what reaches it.
class Surface : public QWidget {
public:
    // The size gives the popup's placement a fixed frame: with a width of 412, a 200-wide popup 16
    // from the right edge starts at x 196. Qt delivers touch events only to widgets that set
    // WA_AcceptTouchEvents, so this attribute is what lets the counters see touches at all.
    Surface()
    {
        setAttribute(Qt::WA_AcceptTouchEvents);
        resize(412, 915);
    }
    int touches = 0;
    int mouses = 0;

protected:
    // Each touch phase counts once, so a touch that is pressed and released here adds two.
    // Accepting the touch keeps the rest of that touch coming to this widget. Mouse presses and
    // releases are counted separately, which shows whether a click, or a mouse event synthesized
    // from a touch, got past the popup.
    bool event(QEvent *e) override
    {
        switch (e->type()) {
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
            ++touches;
            e->accept();
            return true;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
            ++mouses;
            return true;
        default:
            return QWidget::event(e);
        }
    }
};

// Members are built in declaration order, so the clock, store and settings exist before the
// SoundService that is given pointers to them. volume is declared after surface, so it is
// destroyed before the widget it was built on.
struct Phone {
    FakeClock clock;
    MemoryPreferencesStore store;
    AppSettings settings;
    // The SoundService gets a shared handle to the same player, so the test can still look at what
    // the service sent to it.
    std::shared_ptr<RecordingPcmPlayer> player = std::make_shared<RecordingPcmPlayer>();
    std::unique_ptr<SoundService> sound;
    Surface surface;
    QStringList log;
    std::unique_ptr<VolumeControl> volume;
    // The connectedAddress callback reads this each time the control asks, so a value set after
    // construction still counts. It stays empty until a test sets it.
    std::optional<QString> address;

    // The sound port only matters once playback starts. The one test that streams passes its
    // listener's port, so a stream attempt shows up there as a pending connection.
    explicit Phone(bool enabled, double volumeSetting, quint16 soundPort = 1)
    {
        settings.store = &store;
        settings.soundEnabled = enabled;
        settings.soundVolume = volumeSetting;
        SoundService::Options o;
        o.clock = &clock;
        o.player = player;
        o.port = soundPort;
        sound = std::make_unique<SoundService>(o);
        surface.show();
    }
    // The volume control is built on demand, so a test can first change the settings or the
    // address. The data rows' single log line shows that the control applies the settings as it is
    // built.
    void openTrackpad()
    {
        VolumeControl::Options o;
        o.sound = sound.get();
        o.settings = &settings;
        o.clock = &clock;
        o.connectedAddress = [this] { return address; };
        o.log = [this](const QString &t) { log << t; };
        volume = std::make_unique<VolumeControl>(o, &surface);
    }
    // The hold is measured on the fake clock. Advancing exactly longPressMs between press and
    // release makes the release a long press without any real waiting.
    void longPress()
    {
        QTest::mousePress(volume->button(), Qt::LeftButton);
        clock.advance(VolumeButton::longPressMs);
        QTest::mouseRelease(volume->button(), Qt::LeftButton);
    }
    // Compares the raw value in the store, so it checks what was persisted rather than what
    // AppSettings holds in memory.
    bool stored(const QString &key, const QVariant &value) const { return store.value(key) == value; }
};

} // namespace

class TestPhoneSoundControls : public QObject {
    Q_OBJECT
private slots:
    // The callback copies the store's values at the moment it runs, so each recorded pair proves
    // the save happened before the callback. Enabling with the default volume records {true, 0.5},
    // and the 20-step slider then sits at 10. Moving the slider to 7 stores 7/20 = 0.35.
    void settingsCardSavesBeforeItsCallback()
    {
        MemoryPreferencesStore store;
        AppSettings settings;
        settings.store = &store;
        QList<QVariantList> seenInCallback;
        SoundSettingsCard card(&settings, [&] {
            seenInCallback.append(QVariantList{store.value("sound_enabled"), store.value("sound_volume")});
        });
        card.show();
        QVERIFY(!card.volumeRow()->isVisible());
        QTest::mouseClick(card.enableSwitch(), Qt::LeftButton);
        QVERIFY(settings.soundEnabled);
        QVERIFY(card.volumeRow()->isVisible());
        QCOMPARE(card.volumeSlider()->maximum(), 20);
        QCOMPARE(card.volumeSlider()->value(), 10);
        card.volumeSlider()->setValue(7);
        QCOMPARE(settings.soundVolume, 0.35);
        QCOMPARE(seenInCallback.size(), 2);
        QCOMPARE(seenInCallback[0], (QVariantList{true, 0.5}));
        QCOMPARE(seenInCallback[1], (QVariantList{true, 0.35}));
        // Turning the switch off writes the store and hides the row again. A third callback entry
        // is recorded here, but it is not checked.
        QTest::mouseClick(card.enableSwitch(), Qt::LeftButton);
        QCOMPARE(store.value("sound_enabled"), QVariant(false));
        QVERIFY(!card.volumeRow()->isVisible());
    }

    // The rows keep the stored volume apart from what is played. With sound off, the stored 0.5 is
    // kept and logged while playback is 0 and muted is true. With sound on at zero, the icon is
    // quiet rather than off and muted stays false.
    void openingTheTrackpadAppliesTheSettings_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<double>("stored");
        QTest::addColumn<double>("playback");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("line");
        QTest::newRow("on") << true << 0.75 << 0.75 << "loud"
                            << "Initialized audio from settings: enabled=true, volume=0.75, muted=false";
        QTest::newRow("quiet") << true << 0.3 << 0.3 << "quiet"
                               << "Initialized audio from settings: enabled=true, volume=0.3, muted=false";
        QTest::newRow("off") << false << 0.5 << 0.0 << "off"
                             << "Initialized audio from settings: enabled=false, volume=0.5, muted=true";
        QTest::newRow("on at zero") << true << 0.0 << 0.0 << "quiet"
                                    << "Initialized audio from settings: enabled=true, volume=0.0, muted=false";
    }
    void openingTheTrackpadAppliesTheSettings()
    {
        QFETCH(bool, enabled);
        QFETCH(double, stored);
        QFETCH(double, playback);
        QFETCH(QString, icon);
        QFETCH(QString, line);
        Phone phone(enabled, stored);
        phone.openTrackpad();
        QCOMPARE(phone.sound->volume(), playback);
        QCOMPARE(phone.volume->button()->iconName(), icon);
        // Exactly one log line is expected, so opening the trackpad must log the applied settings
        // once and nothing else.
        QCOMPARE(phone.log, QStringList({line}));
    }

    // A slider at zero is treated as mute and saved as sound disabled with volume 0. The long
    // press clears the mute and saves enabled=true without raising the volume. Setting the slider
    // to 600 then gives 0.6 and 60%, so the popup slider counts in thousandths.
    void sliderToZeroMutesAndLongPressUnmutesSilently()
    {
        Phone phone(true, 0.8);
        phone.openTrackpad();
        QTest::mouseClick(phone.volume->button(), Qt::LeftButton);
        QVERIFY(phone.volume->popup()->isVisible());
        phone.volume->popup()->slider()->setValue(0);
        QVERIFY(phone.volume->isMuted());
        QCOMPARE(phone.volume->button()->iconName(), QString("off"));
        QCOMPARE(phone.volume->popup()->percentText(), QString("0%"));
        QCOMPARE(phone.sound->volume(), 0.0);
        QVERIFY(phone.stored("sound_enabled", false));
        QVERIFY(phone.stored("sound_volume", 0.0));
        QCOMPARE(phone.log.last(), QString("Saved audio settings: enabled=false, volume=0.0"));

        phone.longPress();
        QVERIFY(!phone.volume->isMuted());
        QCOMPARE(phone.sound->volume(), 0.0); // still silent until the slider rises
        QVERIFY(phone.stored("sound_enabled", true));
        QVERIFY(phone.stored("sound_volume", 0.0));
        QVERIFY(phone.volume->popup()->isVisible()); // a long press is not a tap

        phone.volume->popup()->slider()->setValue(600);
        QCOMPARE(phone.sound->volume(), 0.6);
        QCOMPARE(phone.volume->popup()->percentText(), QString("60%"));
        QCOMPARE(phone.volume->button()->iconName(), QString("loud"));
        // Mute keeps the volume: the popup shows 0 while muted, and 60 again after.
        phone.longPress();
        QCOMPARE(phone.volume->popup()->percentText(), QString("0%"));
        QCOMPARE(phone.sound->volume(), 0.0);
        phone.longPress();
        QCOMPARE(phone.volume->popup()->percentText(), QString("60%"));
        QCOMPARE(phone.sound->volume(), 0.6);
    }

    // On the fake clock the popup opens at 0 ms, and the move at 2000 ms restarts its 3000 ms
    // timer. So it is still shown at 4999 ms and hidden at 5000 ms. With a 24-pixel safe area its
    // top-left is (412 - 16 - 200, 24 + 56) = (196, 80).
    void popupHidesThreeSecondsAfterTheLastMove()
    {
        Phone phone(true, 0.5);
        phone.openTrackpad();
        phone.volume->setSafeAreaTop(24);
        QTest::mouseClick(phone.volume->button(), Qt::LeftButton);
        QVERIFY(phone.volume->isPopupVisible());
        QCOMPARE(phone.volume->popup()->geometry().topLeft(), QPoint(412 - 16 - 200, 24 + 56));
        QCOMPARE(phone.volume->popup()->width(), 200);
        phone.clock.advance(2000);
        phone.volume->popup()->slider()->setValue(300);
        phone.clock.advance(2999);
        QVERIFY(phone.volume->popup()->isVisible());
        phone.clock.advance(1);
        QVERIFY(!phone.volume->popup()->isVisible());
        // A second tap while shown hides it at once.
        QTest::mouseClick(phone.volume->button(), Qt::LeftButton);
        QTest::mouseClick(phone.volume->button(), Qt::LeftButton);
        QVERIFY(!phone.volume->popup()->isVisible());
    }

    // Touches are sent to the surface at points that lie on the popup, and the surface must count
    // none of them. The mouse click on the popup must not reach the surface either.
    void popupTakesEveryTouch()
    {
        Phone phone(true, 0.5);
        phone.openTrackpad();
        QTest::mouseClick(phone.volume->button(), Qt::LeftButton);
        VolumePopup *popup = phone.volume->popup();
        QPointingDevice *device = QTest::createTouchDevice();
        const QPoint onPopup = popup->geometry().topLeft() + QPoint(20, 10);
        QTest::touchEvent(&phone.surface, device).press(0, onPopup, &phone.surface);
        QTest::touchEvent(&phone.surface, device).move(0, onPopup + QPoint(30, 0), &phone.surface);
        QTest::touchEvent(&phone.surface, device).release(0, onPopup + QPoint(30, 0), &phone.surface);
        QTest::mouseClick(popup, Qt::LeftButton, {}, QPoint(5, 5));
        // A touch on the slider's track moves it, and stays on the popup too.
        const QRect track = popup->slider()->geometry().translated(popup->pos());
        // The slider's rectangle is mapped into surface coordinates by adding the popup's
        // position. A touch a quarter of the way along the track should give a volume near 0.25,
        // with 0.02 of slack for how the slider maps pixels to values.
        const QPoint quarter(track.left() + track.width() / 4, track.center().y());
        QTest::touchEvent(&phone.surface, device).press(1, quarter, &phone.surface);
        QTest::touchEvent(&phone.surface, device).release(1, quarter, &phone.surface);
        QVERIFY2(qAbs(phone.volume->volume() - 0.25) < 0.02, qPrintable(QString::number(phone.volume->volume())));
        // The sentinel: a touch beside the popup reaches the surface.
        QTest::touchEvent(&phone.surface, device).press(2, QPoint(50, 600), &phone.surface);
        QTest::touchEvent(&phone.surface, device).release(2, QPoint(50, 600), &phone.surface);
        // Waiting until any touch arrives lets queued delivery finish before the exact check. The
        // count of 2 is the begin and end of the one touch outside the popup.
        QTRY_VERIFY(phone.surface.touches > 0);
        QCOMPARE(phone.surface.touches, 2);
        QCOMPARE(phone.surface.mouses, 0);
    }

    // The stream listener's port becomes the SoundService's port, so any attempt to stream appears
    // as a pending connection on it. Sound is saved as off before the ConnectionService is built
    // over the same store.
    void soundOffConnectsSilentlyAndLongPressStartsPlayback()
    {
        // A desktop: a version-2 control server on loopback and a listener for the stream.
        QTcpServer stream;
        QVERIFY(stream.listen(QHostAddress::LocalHost));
        LoopbackDesktop desktop;

        Phone phone(false, 0.5, stream.serverPort());
        // The SoundControl instance is process-wide, and it is cleared at the end so later tests
        // do not reach this phone's service.
        SoundControl::setInstance(phone.sound.get());
        ConnectionService::Options co = desktop.phoneOptions(nullptr, &phone.store);
        phone.settings.save();
        ConnectionService connection(co);
        QVERIFY(QCoro::waitFor(connection.connect("127.0.0.1")));
        QTRY_VERIFY(desktop.admitted());
        // connect() has returned: had playback been asked for, it would have started.
        QVERIFY(phone.sound->host().isEmpty());
        QVERIFY(!phone.sound->isConnecting() && !phone.sound->isStreaming());
        QVERIFY(!stream.hasPendingConnections());

        // The trackpad is opened only after connecting and is given the connected address. It
        // starts muted because sound was saved as off.
        phone.address = connection.serverIp();
        phone.openTrackpad();
        QVERIFY(phone.volume->isMuted());
        // Unmuting while a connection is present makes the service target that host. The stream
        // listener must then see a connection within ten seconds, sound must be saved as enabled,
        // and playback runs at the stored 0.5.
        phone.longPress();
        QVERIFY(!phone.volume->isMuted());
        QCOMPARE(phone.sound->host(), QString("127.0.0.1"));
        QTRY_VERIFY_WITH_TIMEOUT(stream.hasPendingConnections(), 10000);
        QVERIFY(phone.stored("sound_enabled", true));
        QCOMPARE(phone.sound->volume(), 0.5);

        SoundControl::setInstance(nullptr);
        QCoro::waitFor(connection.disconnect());
    }
};

QTEST_MAIN(TestPhoneSoundControls)
#include "tst_phone_sound_controls.moc"
