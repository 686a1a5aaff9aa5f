// Renders the sound screens offscreen into a folder, for looking at them:
//   tw_sound_shots OUTDIR
#include "core/clock.h"
#include "fake_desktop_session.h"
#include "models/app_settings.h"
#include "platform/preferences_store.h"
#include "ui/desktop/audio_card.h"
#include "ui/desktop/audio_setup_sheet.h"
#include "ui/phone/connection_screen.h"
#include "ui/phone/sound_settings_card.h"
#include "ui/phone/volume_control.h"
#include "phone/sound_service.h"
#include "ui/widgets/theme.h"

#include <QApplication>
#include <QDir>
#include <QPainter>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <qcoro/qcorotask.h>

using namespace tw;

namespace {

void settle()
{
    // Twenty passes over pending events, a fixed count rather than waiting for idle, so queued
    // layout, polish and coroutine steps run before a grab.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
}

void save(QWidget *w, const QString &path)
{
    settle();
    // grab renders the widget to a pixmap without a visible screen; the image format follows the
    // file extension.
    w->grab().save(path);
}

QWidget *page(const QColor &bg, int width)
{
    auto *w = new QWidget;
    w->setAutoFillBackground(true);
    QPalette p = w->palette();
    p.setColor(QPalette::Window, bg);
    w->setPalette(p);
    w->resize(width, 10);
    return w;
}

void shootCard(const QString &dir, const QString &name, std::optional<QString> ffmpeg, QList<AudioDevice> devices,
               bool enabled)
{
    QWidget *host = page(palette::page, 560);
    applyTheme(host, desktopTheme());
    auto *layout = new QVBoxLayout(host);
    layout->setContentsMargins(20, 20, 20, 20);
    // The session is kept static so it outlives the card's host; each call deletes the previous
    // one only after that card was destroyed with its host.
    static test::FakeDesktopSession *session = nullptr;
    delete session;
    session = new test::FakeDesktopSession(Clock::system());
    session->stored.audioEnabled = enabled;
    // Blocks until the fake session has started, so the card reads the stored audio setting.
    QCoro::waitFor(session->startUp());
    AudioCard::Dependencies deps;
    // Fixed stubs: the ffmpeg result and device list are returned as given, and the guide reports
    // closed at once.
    deps.findFfmpeg = [ffmpeg]() -> QCoro::Task<std::optional<QString>> { co_return ffmpeg; };
    deps.listDevices = [devices](QString) -> QCoro::Task<AudioDeviceListing> {
        AudioDeviceListing l;
        l.devices = devices;
        co_return l;
    };
    deps.openGuide = [](QWidget *, std::function<void()>, std::function<void()> closed) { closed(); };
    auto *card = new AudioCard(*session, deps, AudioCard::Host{});
    layout->addWidget(card);
    host->show();
    // Loads the audio source information directly so the shot shows the loaded state.
    card->_loadAudioSourceInfo();
    host->adjustSize();
    save(host, dir + "/" + name);
    delete host;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QDir().mkpath(dir);

    // Two entries here have their flag set, whereas the no_loopback shot has a single entry
    // without it and the no_ffmpeg shot has no ffmpeg.
    shootCard(dir, "audio_card_on.png", "/usr/bin/ffmpeg",
              {{"Monitor of Built-in Audio Analog Stereo", true, "alsa_output.pci.monitor"},
               {"Monitor of HDMI", true, "hdmi.monitor"},
               {"Built-in Audio Analog Stereo", false, "alsa_input.pci"}},
              true);
    shootCard(dir, "audio_card_no_loopback.png", "/usr/bin/ffmpeg",
              {{"USB Microphone", false, "alsa_input.usb"}}, true);
    shootCard(dir, "audio_card_no_ffmpeg.png", std::nullopt, {}, true);
    shootCard(dir, "audio_card_off.png", "/usr/bin/ffmpeg", {}, false);

    // The sheet, both forms.
    for (const bool mac : {true, false}) {
        QWidget *host = page(palette::page, 700);
        applyTheme(host, desktopTheme());
        host->resize(700, 1000);
        host->show();
        AudioSetupSheet::Options o;
        if (mac) {
            MacSetupHelper h;
            // Paths that do not exist, so the mac helper finds nothing there, while ffmpeg is
            // found at its fixed path.
            h.blackHolePaths = {"/nonexistent"};
            h.homebrewPaths = {"/nonexistent"};
            h.ffmpegSearch.fixedPaths = {"/usr/bin/ffmpeg"};
            o = AudioSetupSheet::macOptions(h, {});
        } else {
            LinuxSetupHelper h;
            h.ffmpegSearch.fixedPaths = {"/usr/bin/ffmpeg"};
            o = AudioSetupSheet::linuxOptions(h, {});
        }
        auto *sheet = new AudioSetupSheet(host, o);
        sheet->present();
        QElapsedTimer waited;
        waited.start();
        // Polls for at most 15 s in small steps; the shot is saved even if loading has not
        // finished.
        while (sheet->isLoading() && waited.elapsed() < 15000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            QThread::msleep(10);
        }
        // The mac form is drawn at almost full height.
        if (mac)
            sheet->setHeightFraction(0.95);
        save(host, dir + (mac ? "/setup_sheet_mac.png" : "/setup_sheet_linux.png"));
        delete host;
    }

    // Phone: the settings card and the volume popup over a dark surface.
    MemoryPreferencesStore store;
    AppSettings settings;
    settings.store = &store;
    settings.soundEnabled = true;
    settings.soundVolume = 0.65;
    {
        QWidget *host = page(palette::phonePage, 412);
        auto *layout = new QVBoxLayout(host);
        layout->setContentsMargins(16, 16, 16, 16);
        layout->addWidget(new SoundSettingsCard(&settings, {}));
        host->show();
        host->adjustSize();
        save(host, dir + "/sound_settings_card.png");
        delete host;
    }
    {
        SoundService::Options so;
        // No player, so the service plays nothing while the popup is shown.
        so.player = nullptr;
        QWidget *host = page(palette::phonePage, 412);
        host->resize(412, 300);
        host->show();
        SoundService sound(so);
        VolumeControl::Options o;
        o.sound = &sound;
        o.settings = &settings;
        auto *control = new VolumeControl(o, host);
        // Placed near the top right corner of the 412 px wide host.
        control->button()->move(412 - 16 - 38, 12);
        control->button()->show();
        control->setSafeAreaTop(6);
        // Opens the slider directly, as a tap on the button would.
        control->_toggleVolumeSlider();
        save(host, dir + "/volume_popup.png");
        settings.soundVolume = 0.2;
        // Calling the change handler with 0.0 draws the muted form of the popup for the second
        // shot.
        control->_onVolumeChanged(0.0);
        save(host, dir + "/volume_popup_muted.png");
        delete host;
    }
    // The connection screen with the card in its slot. It starts discovery:
    // run this inside a private network namespace.
    if (qEnvironmentVariableIsSet("TW_SHOTS_CONNECTION_SCREEN")) {
        MemoryPreferencesStore phoneStore;
        phoneStore.setValue(AppSettings::keySoundEnabled, true);
        ClientSettingsScreen::Dependencies deps;
        deps.preferences = &phoneStore;
        auto *screen = new ClientSettingsScreen(deps);
        applyTheme(screen, phoneTheme());
        screen->resize(412, 1400);
        screen->show();
        save(screen, dir + "/connection_screen_sound.png");
        delete screen;
    }
    return 0;
}
