// The server screen's audio card as the program runs it. Drawing and the
// setup guide: over the screen's fake session with made-up device lists.
// Capture: over a real DesktopSession whose capture-on-connect rule starts a
// real ffmpeg on a private PulseAudio server when a phone completes its
// handshake on loopback.
#include "desktop/audio/audio_capture_service.h"
#include "desktop/audio/capture_control.h"
#include "desktop/desktop_session.h"
#include "desktop/mouse_controller.h"
#include "desktop/trusted_phones.h"
#include "fake_clock.h"
#include "fake_desktop_session.h"
#include "log_capture.h"
#include "platform/preferences_store.h"
#include "private_pulse.h"
#include "test_helpers.h"
#include "ui/desktop/audio_card.h"
#include "ui/widgets/switch_tile.h"

#include <QComboBox>
#include <QLabel>
#include <QProcess>
#include <QTcpSocket>
#include <QtTest>

using namespace tw;
using namespace tw::test;

namespace {

AudioDevice mic(const QString &name, const QString &index) { return {name, false, index}; }
AudioDevice monitor(const QString &name, const QString &index) { return {name, true, index}; }

// The card over the screen's fake session: made-up ffmpeg, listing and guide.
struct CardFixture {
    FakeClock clock;
    FakeDesktopSession session{&clock};
    std::optional<QString> ffmpeg = QStringLiteral("/usr/bin/ffmpeg");
    AudioDeviceListing listing;
    bool listingHangs = false;
    int listings = 0;
    QStringList snacks;
    QStringList dialogs;
    int guidesOpened = 0;
    std::function<void()> guideReady;
    std::function<void()> guideClosed;
    std::unique_ptr<AudioCard> card;

    void build()
    {
        AudioCard::Dependencies deps;
        deps.clock = &clock;
        deps.findFfmpeg = [this]() -> QCoro::Task<std::optional<QString>> { co_return ffmpeg; };
        deps.listDevices = [this](QString) -> QCoro::Task<AudioDeviceListing> {
            ++listings;
            if (listingHangs)
                co_await clock.sleep(60'000);
            co_return listing;
        };
        deps.openGuide = [this](QWidget *, std::function<void()> ready, std::function<void()> closed) {
            ++guidesOpened;
            guideReady = ready;
            guideClosed = closed;
        };
        AudioCard::Host host;
        host.showSnack = [this](const QString &t, bool) { snacks << t; };
        host.showWarningDialog = [this](const QString &title, const QString &) { dialogs << title; };
        card = std::make_unique<AudioCard>(session, deps, host);
        card->resize(520, 400);
        card->show();
    }
    // The session reads streaming on from the stored settings.
    void enableAudio()
    {
        session.stored.audioEnabled = true;
        QCoro::waitFor(session.startUp());
    }
    void scan()
    {
        card->_loadAudioSourceInfo();
        QTRY_VERIFY(card->devices().has_value());
    }
};

// The desktop as the program builds it, on loopback ports, with the real
// capture and the real device scan against a private sound server.
struct LiveFixture {
    explicit LiveFixture(const QStringList &sinks) : pulse(sinks)
    {
        if (!pulse.isRunning())
            return;
        qputenv("PULSE_SERVER", pulse.server().toUtf8());
        const QList<quint16> ports = freePorts(3);
        controlPort = ports[0];
        prefs.setValue(TrustedPhones::preferenceKey, QStringList{QStringLiteral("127.0.0.1")});
        DesktopSession::Options o;
        o.serverOptions.controlPort = ports[0];
        o.serverOptions.eventPort = ports[1];
        o.serverOptions.bindAddress = QHostAddress::LocalHost;
        o.serverOptions.interfaceAddresses = [] {
            return QList<QList<QHostAddress>>{{QHostAddress(QHostAddress::LocalHost)}};
        };
        o.discoveryPort = ports[2];
        o.webRemotePort = 0;
        o.audioStreamPort = 0;
        o.preferences = &prefs;
        o.controller = &controller;
        session = std::make_unique<DesktopSession>(std::move(o));
        AudioCard::Host host;
        host.showSnack = [this](const QString &t, bool) { snacks << t; };
        AudioCard::Dependencies deps;
        deps.openGuide = [this](QWidget *, std::function<void()>, std::function<void()> closed) {
            ++guidesOpened;
            closed();
        };
        card = std::make_unique<AudioCard>(*session, deps, host);
        card->resize(520, 400);
        card->show();
    }
    ~LiveFixture()
    {
        card.reset();
        session.reset();
        qunsetenv("PULSE_SERVER");
    }

    // Start-up as the program runs it, then the card's scan.
    bool startUp()
    {
        bool finished = false;
        QObject::connect(session.get(), &DesktopSessionApi::startupFinished, [&] { finished = true; });
        session->startUp();
        if (!QTest::qWaitFor([&] { return finished; }, 20000))
            return false;
        card->_loadAudioSourceInfo();
        return QTest::qWaitFor([&] { return card->devices().has_value(); }, 20000);
    }
    bool handshake()
    {
        phone = std::make_unique<QTcpSocket>();
        phone->connectToHost(QHostAddress::LocalHost, controlPort);
        phone->write("TW_HELLO:1");
        return QTest::qWaitFor([&] { return session->state() == ServerState::clientConnected; }, 10000);
    }
    AudioCaptureService *service() const
    {
        return static_cast<AudioCaptureControl *>(session->capture())->service();
    }
    // The device the running ffmpeg reads, "" when none runs.
    QString capturedDevice() const
    {
        AudioCaptureService *s = service();
        if (!s->isRunning() || !s->process())
            return {};
        const QStringList args = s->process()->arguments();
        const qsizetype i = args.indexOf(QStringLiteral("-i"));
        return i >= 0 && i + 1 < args.size() ? args[i + 1] : QString();
    }
    // The n-th launch of ffmpeg has been logged; the device it reads.
    QString launched(int n)
    {
        if (!QTest::qWaitFor([&] { return log.count(QStringLiteral("FFmpeg PID")) >= n; }, 20000))
            return QStringLiteral("no launch %1").arg(n);
        return capturedDevice();
    }
    void choose(int row)
    {
        card->deviceBox()->setFocus();
        while (card->deviceBox()->currentIndex() < row)
            QTest::keyClick(card->deviceBox(), Qt::Key_Down);
    }

    LogCapture log;
    PrivatePulse pulse;
    MemoryPreferencesStore prefs;
    MouseController controller{nullptr, Clock::system()}; // no backend: input goes nowhere
    quint16 controlPort = 0;
    std::unique_ptr<DesktopSession> session;
    std::unique_ptr<AudioCard> card;
    std::unique_ptr<QTcpSocket> phone;
    QStringList snacks;
    int guidesOpened = 0;
};

} // namespace

class TestAudioCard : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        requireProgram("ffmpeg");
        requireProgram("pactl");
        requireProgram("pulseaudio");
    }

    // --- drawing and the guide ----------------------------------------------

    void withoutLoopbackTheGuideOpensAutomaticallyOnce()
    {
        CardFixture f;
        f.listing.devices = {mic("USB Microphone", "alsa_input.usb"), mic("Webcam", "alsa_input.cam")};
        f.build();
        f.enableAudio();
        f.scan();
        QCOMPARE(f.guidesOpened, 1);
        QVERIFY(f.card->isGuideOpen());
        QVERIFY(f.card->notice()->isVisible());
        // Without a loopback device the entries carry their index.
        QCOMPARE(f.card->deviceEntries(),
                 QStringList({"USB Microphone  [alsa_input.usb]", "Webcam  [alsa_input.cam]"}));
        QCOMPARE(f.card->selectedDevice()->index, QString("alsa_input.usb"));
        QVERIFY(f.session.calls.contains("select alsa_input.usb"));

        // The sheet reports ready: a new scan, no second automatic opening,
        // neither while the sheet is open nor after it closed.
        f.guideReady();
        QTRY_COMPARE(f.listings, 2);
        QTRY_VERIFY(f.card->devices().has_value());
        f.guideClosed();
        QVERIFY(!f.card->isGuideOpen());
        f.scan();
        QCOMPARE(f.listings, 3);
        QCOMPARE(f.guidesOpened, 1);
        QVERIFY(f.card->notice()->isVisible());

        // A tap on the notice still opens it.
        QTest::mouseClick(f.card->notice(), Qt::LeftButton);
        QCOMPARE(f.guidesOpened, 2);

        // Once a loopback device is listed the notice goes and names lose the index.
        f.guideClosed();
        f.listing.devices.append(monitor("Monitor of Built-in Audio", "alsa_output.pci.monitor"));
        f.scan();
        QVERIFY(!f.card->notice()->isVisible());
        QCOMPARE(f.card->deviceEntries().last(), QString("Monitor of Built-in Audio"));
        QCOMPARE(f.guidesOpened, 2);
    }

    void loopbackIsPreferredAndNoGuideOpens()
    {
        CardFixture f;
        f.listing.devices = {mic("Mic", "in"), monitor("Monitor of Speakers", "out.monitor")};
        f.build();
        f.enableAudio();
        f.scan();
        QCOMPARE(f.card->selectedDevice()->index, QString("out.monitor"));
        QCOMPARE(f.card->deviceBox()->currentText(), QString("Monitor of Speakers"));
        // The session is told, so that the next capture uses it.
        QCOMPARE(f.session.calls.last(), QString("select out.monitor"));
        QCOMPARE(f.guidesOpened, 0);
        QVERIFY(!f.card->notice()->isVisible());
    }

    void withoutFfmpegNoDevicesAndTheNoticeButNoGuide()
    {
        CardFixture f;
        f.ffmpeg.reset();
        f.build();
        f.enableAudio();
        f.scan();
        QVERIFY(f.card->sourceLine()->isVisible());
        QCOMPARE(f.card->sourceLine()->text(), QString("No audio devices found."));
        QVERIFY(f.card->notice()->isVisible());
        QCOMPARE(f.guidesOpened, 0);
        QCOMPARE(f.listings, 0);
    }

    void switchingOnWithoutFfmpegStaysOff()
    {
        CardFixture f;
        f.ffmpeg.reset();
        f.build();
        QCoro::waitFor(f.session.startUp());
        f.session.calls.clear();
        QTest::mouseClick(f.card->streamingSwitch(), Qt::LeftButton);
        QTRY_COMPARE(f.snacks, QStringList({"FFmpeg is missing — finish the one-time audio setup first"}));
        QVERIFY(!f.card->audioEnabled());
        QVERIFY(!f.card->streamingSwitch()->isOn());
        QCOMPARE(f.session.calls, QStringList());
        QCOMPARE(f.guidesOpened, 1);
        QVERIFY(!f.card->guideShownAutomatically());

        // With ffmpeg back the same click asks the session to stream.
        f.guideClosed();
        f.ffmpeg = QStringLiteral("/usr/bin/ffmpeg");
        QTest::mouseClick(f.card->streamingSwitch(), Qt::LeftButton);
        QTRY_VERIFY(f.card->audioEnabled());
        QCOMPARE(f.session.calls, QStringList{"audio 1"});
        QVERIFY(f.card->streamingSwitch()->isOn());
    }

    void choosingADeviceAsksTheSession_data()
    {
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<QStringList>("snacks");
        QTest::newRow("switches") << true << QStringList();
        QTest::newRow("fails") << false << QStringList({"Failed to switch device"});
    }
    void choosingADeviceAsksTheSession()
    {
        QFETCH(bool, succeeds);
        QFETCH(QStringList, snacks);
        CardFixture f;
        f.listing.devices = {monitor("Monitor A", "a.monitor"), monitor("Monitor B", "b.monitor")};
        f.session.switchSucceeds = succeeds;
        f.build();
        f.enableAudio();
        f.scan();
        f.session.calls.clear();
        f.card->deviceBox()->setFocus();
        QTest::keyClick(f.card->deviceBox(), Qt::Key_Down);
        QTRY_COMPARE(f.session.calls, QStringList{"switch b.monitor"});
        QTRY_COMPARE(f.snacks, snacks);
        // The new device stays selected either way.
        QCOMPARE(f.card->selectedDevice()->index, QString("b.monitor"));
        QCOMPARE(f.card->deviceBox()->currentText(), QString("Monitor B"));
    }

    void aSlowScanKeepsTheScanningLine()
    {
        CardFixture f;
        f.listingHangs = true;
        f.build();
        f.enableAudio();
        f.card->_loadAudioSourceInfo();
        QTRY_COMPARE(f.listings, 1);
        QVERIFY(f.card->findChild<QWidget *>("scanRow")->isVisible());
        f.clock.advance(AudioCard::scanTimeoutMs);
        QVERIFY(!f.card->devices().has_value());
        QVERIFY(f.card->findChild<QWidget *>("scanRow")->isVisible());
        QCOMPARE(f.guidesOpened, 0);
        // The listing that finally ends is dropped.
        f.clock.advance(60'000);
        QVERIFY(!f.card->devices().has_value());
    }

    void missingMicrophonePermissionShowsTheDialogOnce()
    {
        CardFixture f;
        f.listing.permissionMissing = true;
        f.build();
        f.enableAudio();
        for (int i = 1; i <= 2; ++i) {
            f.card->_loadAudioSourceInfo();
            QTRY_COMPARE(f.listings, i);
        }
        QCOMPARE(f.dialogs, QStringList({"Microphone access required"}));
        QVERIFY(!f.card->devices().has_value());
        QCOMPARE(f.guidesOpened, 0);
    }

    void offShowsOnlyTheOffLine()
    {
        CardFixture f;
        f.build();
        QVERIFY(f.card->findChild<QLabel *>("offLine")->isVisible());
        QVERIFY(!f.card->findChild<QWidget *>("lowLatencyRow")->isVisible());
        QVERIFY(!f.card->findChild<QWidget *>("sourceBox")->isVisible());
        f.enableAudio();
        QVERIFY(!f.card->findChild<QLabel *>("offLine")->isVisible());
        QVERIFY(f.card->findChild<QWidget *>("lowLatencyRow")->isVisible());
        QVERIFY(f.card->findChild<QWidget *>("scanRow")->isVisible());
    }

    // --- capture, through the session ------------------------------------------

    void captureFollowsThePhoneAndTheCard()
    {
        LiveFixture f({"twcard_a", "twcard_b"});
        QVERIFY2(f.pulse.isRunning(), qPrintable(f.pulse.error()));
        QVERIFY(f.startUp());
        // The real scan lists both monitors; the default sink's comes first.
        QCOMPARE(f.card->deviceEntries().size(), 2);
        QCOMPARE(f.card->selectedDevice()->index, QString("twcard_a.monitor"));
        QCOMPARE(f.guidesOpened, 0);

        // Streaming switched on from the card is stored; without a phone
        // nothing captures (the sentinel: the first capture comes with the phone).
        QTest::mouseClick(f.card->streamingSwitch(), Qt::LeftButton);
        QTRY_VERIFY(f.session->audioEnabled());
        QVERIFY(f.card->streamingSwitch()->isOn());
        QCOMPARE(f.prefs.value(ServerSettings::keyAudioEnabled), QVariant(true));
        QVERIFY(f.handshake());
        QCOMPARE(f.launched(1), QString("twcard_a.monitor"));

        // Another device from the drop-down while the phone listens: capture moves.
        f.choose(1);
        QCOMPARE(f.card->selectedDevice()->index, QString("twcard_b.monitor"));
        QCOMPARE(f.launched(2), QString("twcard_b.monitor"));
        QCOMPARE(f.snacks, QStringList());

        // Low latency restarts the stream with the new profile.
        QTest::mouseClick(f.card->lowLatencySwitch(), Qt::LeftButton);
        QCOMPARE(f.launched(3), QString("twcard_b.monitor"));
        QVERIFY(f.service()->lowLatency);
        QVERIFY(f.log.contains("Audio mode: LOW-LATENCY"));
        QCOMPARE(f.prefs.value(ServerSettings::keyAudioLowLatency), QVariant(true));
        QVERIFY(f.card->lowLatencySwitch()->isOn());
        QCOMPARE(f.capturedDevice(), QString("twcard_b.monitor"));

        // The phone leaves: capture stops with it.
        f.phone->write("TW_BYE");
        QTRY_VERIFY_WITH_TIMEOUT(f.session->state() == ServerState::waitingForClient, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!f.service()->isRunning() && !f.service()->process(), 20000);

        // Switched off, the next phone starts nothing; switched on again
        // while it is there, capture starts at once.
        QTest::mouseClick(f.card->streamingSwitch(), Qt::LeftButton);
        QTRY_VERIFY(!f.session->audioEnabled());
        QVERIFY(f.handshake());
        QTest::mouseClick(f.card->streamingSwitch(), Qt::LeftButton);
        QCOMPARE(f.launched(4), QString("twcard_b.monitor"));
        QCOMPARE(f.log.count("FFmpeg PID"), 4);
    }

    void aDeviceChosenWithoutAPhoneIsUsedAtTheNextConnection()
    {
        LiveFixture f({"twcard_a", "twcard_b"});
        QVERIFY2(f.pulse.isRunning(), qPrintable(f.pulse.error()));
        f.prefs.setValue(ServerSettings::keyAudioEnabled, true);
        QVERIFY(f.startUp());
        QVERIFY(f.card->streamingSwitch()->isOn());
        f.choose(1);
        QCOMPARE(f.card->selectedDevice()->index, QString("twcard_b.monitor"));
        QVERIFY(f.handshake());
        QCOMPARE(f.launched(1), QString("twcard_b.monitor"));
        // Nothing captured before the phone came.
        QCOMPARE(f.log.count("FFmpeg PID"), 1);
        QCOMPARE(f.snacks, QStringList());
    }
};

QTEST_MAIN(TestAudioCard)
#include "tst_audio_card.moc"
