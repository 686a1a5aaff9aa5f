// The server screen's audio card with a fake capture service and fake
// device lists; time is a FakeClock.
#include "fake_clock.h"
#include "ui/desktop/audio_card.h"
#include "ui/widgets/switch_tile.h"

#include <QComboBox>
#include <QLabel>
#include <QtTest>

using namespace tw;
using namespace tw::test;

namespace {

struct CaptureLog {
    struct Start {
        bool lowLatency;
        QString index;
    };
    QList<Start> starts;
    int stops = 0;
    bool failStarts = false;
    bool running = false;
};

class FakeCapture final : public CaptureControl {
public:
    explicit FakeCapture(CaptureLog *log) : m_log(log) {}
    void setLowLatency(bool on) override { m_lowLatency = on; }
    void setSelectedDeviceIndex(const QString &index) override { m_index = index; }
    QCoro::Task<> startCapturing() override
    {
        m_log->starts.append({m_lowLatency, m_index});
        m_log->running = !m_log->failStarts;
        co_return;
    }
    QCoro::Task<> stopCapturing() override
    {
        ++m_log->stops;
        m_log->running = false;
        co_return;
    }
    bool isRunning() const override { return m_log->running; }

private:
    CaptureLog *m_log;
    bool m_lowLatency = false;
    QString m_index;
};

// The card on a pretend screen: every part it reaches is recorded here.
struct Fixture {
    FakeClock clock;
    CaptureLog capture;
    std::optional<QString> ffmpeg = QStringLiteral("/usr/bin/ffmpeg");
    AudioDeviceListing listing;
    bool listingHangs = false;
    int listings = 0;
    ServerState state = ServerState::waitingForClient;
    std::optional<ServerSettings> settings = ServerSettings{};
    int saves = 0;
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
        deps.createCapture = [this] { return std::make_unique<FakeCapture>(&capture); };
        deps.openGuide = [this](QWidget *, std::function<void()> ready, std::function<void()> closed) {
            ++guidesOpened;
            guideReady = ready;
            guideClosed = closed;
        };
        AudioCard::Host host;
        host.serverState = [this] { return state; };
        host.settings = &settings;
        host.saveSettings = [this] { ++saves; };
        host.showSnack = [this](const QString &t, bool) { snacks << t; };
        host.showWarningDialog = [this](const QString &title, const QString &) { dialogs << title; };
        card = std::make_unique<AudioCard>(deps, host);
        card->resize(520, 400);
        card->show();
    }
    void enableAudio()
    {
        settings->audioEnabled = true;
        card->applySettings();
    }
    void scan()
    {
        card->_loadAudioSourceInfo();
        QTRY_VERIFY(card->devices().has_value());
    }
    void setState(ServerState s)
    {
        state = s;
        card->_onServerChanged();
    }
};

AudioDevice mic(const QString &name, const QString &index) { return {name, false, index}; }
AudioDevice monitor(const QString &name, const QString &index) { return {name, true, index}; }

} // namespace

class TestAudioCard : public QObject {
    Q_OBJECT
private slots:
    void withoutLoopbackTheGuideOpensAutomaticallyOnce()
    {
        Fixture f;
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
        Fixture f;
        f.listing.devices = {mic("Mic", "in"), monitor("Monitor of Speakers", "out.monitor")};
        f.build();
        f.enableAudio();
        f.scan();
        QCOMPARE(f.card->selectedDevice()->index, QString("out.monitor"));
        QCOMPARE(f.card->deviceBox()->currentText(), QString("Monitor of Speakers"));
        QCOMPARE(f.guidesOpened, 0);
        QVERIFY(!f.card->notice()->isVisible());
    }

    void withoutFfmpegNoDevicesAndTheNoticeButNoGuide()
    {
        Fixture f;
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
        Fixture f;
        f.ffmpeg.reset();
        f.build();
        QTest::mouseClick(f.card->streamingSwitch(), Qt::LeftButton);
        QTRY_COMPARE(f.snacks, QStringList({"FFmpeg is missing — finish the one-time audio setup first"}));
        QVERIFY(!f.card->audioEnabled());
        QVERIFY(!f.card->streamingSwitch()->isOn());
        QCOMPARE(f.saves, 0);
        QVERIFY(!f.settings->audioEnabled);
        QCOMPARE(f.guidesOpened, 1);
        QVERIFY(!f.card->guideShownAutomatically());

        // With ffmpeg back the same click turns it on and saves.
        f.guideClosed();
        f.ffmpeg = QStringLiteral("/usr/bin/ffmpeg");
        QTest::mouseClick(f.card->streamingSwitch(), Qt::LeftButton);
        QTRY_VERIFY(f.card->audioEnabled());
        QCOMPARE(f.saves, 1);
        QVERIFY(f.settings->audioEnabled);
    }

    void choosingADeviceWithoutAPhoneWaitsForTheNextConnection()
    {
        Fixture f;
        f.listing.devices = {monitor("Monitor A", "a.monitor"), monitor("Monitor B", "b.monitor")};
        f.build();
        f.enableAudio();
        f.scan();
        f.setState(ServerState::clientConnected);
        QCOMPARE(f.capture.starts.size(), 1);
        QCOMPARE(f.capture.starts[0].index, QString("a.monitor"));
        f.setState(ServerState::waitingForClient);
        QCOMPARE(f.capture.stops, 1);

        f.card->deviceBox()->setFocus();
        QTest::keyClick(f.card->deviceBox(), Qt::Key_Down);
        QCOMPARE(f.card->selectedDevice()->index, QString("b.monitor"));
        f.clock.advance(AudioCard::deviceSwitchPauseMs * 2);
        QCOMPARE(f.capture.starts.size(), 1);
        QCOMPARE(f.capture.stops, 1);

        f.setState(ServerState::clientConnected);
        QCOMPARE(f.capture.starts.size(), 2);
        QCOMPARE(f.capture.starts[1].index, QString("b.monitor"));
    }

    void choosingADeviceWhileConnectedRestartsCapture_data()
    {
        QTest::addColumn<bool>("startFails");
        QTest::addColumn<QStringList>("snacks");
        QTest::newRow("switches") << false << QStringList();
        QTest::newRow("fails") << true << QStringList({"Failed to switch device"});
    }
    void choosingADeviceWhileConnectedRestartsCapture()
    {
        QFETCH(bool, startFails);
        QFETCH(QStringList, snacks);
        Fixture f;
        f.listing.devices = {monitor("Monitor A", "a.monitor"), monitor("Monitor B", "b.monitor")};
        f.build();
        f.enableAudio();
        f.scan();
        f.setState(ServerState::clientConnected);
        f.capture.failStarts = startFails;
        f.card->deviceBox()->setFocus();
        QTest::keyClick(f.card->deviceBox(), Qt::Key_Down);
        QCOMPARE(f.capture.stops, 1);
        // The pause between stop and start belongs to the clock.
        QCOMPARE(f.capture.starts.size(), 1);
        f.clock.advance(AudioCard::deviceSwitchPauseMs);
        QTRY_COMPARE(f.capture.starts.size(), 2);
        QCOMPARE(f.capture.starts[1].index, QString("b.monitor"));
        QCOMPARE(f.snacks, snacks);
        QCOMPARE(f.card->selectedDevice()->index, QString("b.monitor"));
    }

    void lowLatencyRestartsCaptureOnlyWithAPhone()
    {
        Fixture f;
        f.listing.devices = {monitor("Monitor A", "a.monitor")};
        f.build();
        f.enableAudio();
        f.scan();
        QTest::mouseClick(f.card->lowLatencySwitch(), Qt::LeftButton);
        QTRY_VERIFY(f.settings->audioLowLatency);
        QCOMPARE(f.saves, 1);
        QVERIFY(f.card->capture());
        QCOMPARE(f.capture.starts.size(), 0);

        f.setState(ServerState::clientConnected);
        QCOMPARE(f.capture.starts.size(), 1);
        QVERIFY(f.capture.starts[0].lowLatency);
        QTest::mouseClick(f.card->lowLatencySwitch(), Qt::LeftButton);
        QTRY_COMPARE(f.capture.starts.size(), 2);
        QCOMPARE(f.capture.stops, 1);
        QVERIFY(!f.capture.starts[1].lowLatency);

        // Switching streaming off stops at once; a connection then starts nothing.
        QTest::mouseClick(f.card->streamingSwitch(), Qt::LeftButton);
        QTRY_COMPARE(f.capture.stops, 2);
        f.setState(ServerState::waitingForClient);
        f.setState(ServerState::clientConnected);
        QCOMPARE(f.capture.starts.size(), 2);
    }

    void aSlowScanKeepsTheScanningLine()
    {
        Fixture f;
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
        Fixture f;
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
        Fixture f;
        f.build();
        QVERIFY(f.card->findChild<QLabel *>("offLine")->isVisible());
        QVERIFY(!f.card->findChild<QWidget *>("lowLatencyRow")->isVisible());
        QVERIFY(!f.card->findChild<QWidget *>("sourceBox")->isVisible());
        f.enableAudio();
        QVERIFY(!f.card->findChild<QLabel *>("offLine")->isVisible());
        QVERIFY(f.card->findChild<QWidget *>("lowLatencyRow")->isVisible());
        QVERIFY(f.card->findChild<QWidget *>("scanRow")->isVisible());
    }
};

QTEST_MAIN(TestAudioCard)
#include "tst_audio_card.moc"
