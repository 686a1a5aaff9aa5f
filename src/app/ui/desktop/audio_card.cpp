#include "ui/desktop/audio_card.h"

#include "core/clock.h"
#include "core/log.h"
#include "ui/desktop/audio_setup_sheet.h"
#include "desktop/audio/audio_capture_service.h"
#include "core/first_event.h"
#include "ui/widgets/card.h"
#include "ui/widgets/sound_icons.h"
#include "ui/widgets/spinner.h"
#include "ui/widgets/switch_tile.h"
#include "ui/widgets/theme.h"

#include <QComboBox>
#include <QWheelEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

namespace tw {

namespace {

QCoro::Task<AudioDeviceListing> listWithSeparateService(QString ffmpeg)
{
    // A service of its own, so a scan never touches the running capture.
    Q_UNUSED(ffmpeg);
    auto service = std::make_unique<AudioCaptureService>();
    const AudioDeviceListing listing = co_await service->enumerateAudioDevices();
    co_return listing;
}

QCoro::Task<> listInto(std::function<QCoro::Task<AudioDeviceListing>(QString)> list, QString ffmpeg,
                       std::shared_ptr<AudioDeviceListing> result, QPointer<FirstEvent> wait)
{
    const AudioDeviceListing listing = co_await list(ffmpeg);
    *result = listing;
    if (wait)
        wait->finish(QStringLiteral("listed"));
}

QLabel *icon(SoundIcon kind, const QColor &color, int size)
{
    auto *l = new QLabel;
    l->setPixmap(soundIconPixmap(kind, color, size));
    l->setFixedSize(size, size);
    l->setStyleSheet(QStringLiteral("background: transparent;"));
    return l;
}

} // namespace

// --- the card ----------------------------------------------------------------------

AudioCard::AudioCard(DesktopSessionApi &session, Dependencies deps, Host host, QWidget *parent)
    : QWidget(parent), m_session(session), m_deps(std::move(deps)), m_host(std::move(host)),
      m_clock(m_deps.clock ? m_deps.clock : Clock::system())
{
    setObjectName(QStringLiteral("audioCard"));
    if (!m_deps.findFfmpeg)
        m_deps.findFfmpeg = [] { return lookupFfmpeg(FfmpegSearch{}); };
    if (!m_deps.listDevices)
        m_deps.listDevices = listWithSeparateService;
    if (!m_deps.openGuide)
        m_deps.openGuide = [](QWidget *over, std::function<void()> onReady, std::function<void()> onClosed) {
            auto *sheet = new AudioSetupSheet(over->window(), AudioSetupSheet::platformOptions(std::move(onReady)));
            QObject::connect(sheet, &AudioSetupSheet::closed, sheet, [onClosed] { onClosed(); });
            sheet->present();
        };
    buildView();
    connect(&m_session, &DesktopSessionApi::audioChanged, this, &AudioCard::redraw);
    connect(&m_session, &DesktopSessionApi::settingsLoaded, this, &AudioCard::redraw);
    connect(&m_session, &DesktopSessionApi::settingsChanged, this, &AudioCard::redraw);
    redraw();
}

AudioCard::~AudioCard() = default;

namespace {

// The wheel scrolls the page under the pointer, not the choice: a device
// would otherwise be switched by scrolling past it. Open the list to choose.
class PageScrollingComboBox : public QComboBox {
public:
    using QComboBox::QComboBox;

protected:
    void wheelEvent(QWheelEvent *event) override { event->ignore(); }
};

} // namespace

QString AudioCard::noticeText()
{
#ifdef Q_OS_MACOS
    return QStringLiteral("One-time setup needed to stream your Mac's audio — click for a step-by-step guide");
#else
    return QStringLiteral("One-time setup needed to stream this PC's audio — click for a step-by-step guide");
#endif
}

void AudioCard::buildView()
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(10);

    m_card = new Card;
    m_card->setObjectName(QStringLiteral("audioCardSurface"));
    QVBoxLayout *col = m_card->column();
    col->setSpacing(12);

    auto *header = new QHBoxLayout;
    header->setSpacing(12);
    header->addWidget(icon(SoundIcon::headphones, palette::cyan, 26), 0, Qt::AlignVCenter);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(cardText(QStringLiteral("Audio streaming"), 16, palette::text, true));
    titles->addWidget(cardText(QStringLiteral("Stream this PC's audio to your phone"), 13, palette::muted));
    header->addLayout(titles, 1);
    m_streamingSwitch = new Toggle;
    m_streamingSwitch->setObjectName(QStringLiteral("streamingSwitch"));
    connect(m_streamingSwitch, &Toggle::toggleRequested, this, [this](bool on) { _toggleAudioStreaming(on); });
    header->addWidget(m_streamingSwitch, 0, Qt::AlignVCenter);
    col->addLayout(header);

    m_offLine = cardText(QStringLiteral("Off — audio only streams when you switch this on."), 13, palette::muted);
    m_offLine->setObjectName(QStringLiteral("offLine"));
    col->addWidget(m_offLine);

    m_scanRow = new QWidget;
    m_scanRow->setObjectName(QStringLiteral("scanRow"));
    auto *scan = new QHBoxLayout(m_scanRow);
    scan->setContentsMargins(0, 0, 0, 0);
    auto *spinner = new Spinner(16, m_deps.clock);
    spinner->setColor(palette::cyan);
    spinner->setStrokeWidth(2);
    scan->addWidget(spinner);
    scan->addWidget(cardText(QStringLiteral("Scanning audio devices…"), 13, palette::muted), 1);
    col->addWidget(m_scanRow);

    m_sourceLine = cardText(QStringLiteral("No audio devices found."), 13, palette::muted);
    m_sourceLine->setObjectName(QStringLiteral("noDevicesLine"));
    col->addWidget(m_sourceLine);

    m_sourceBox = new QWidget;
    m_sourceBox->setObjectName(QStringLiteral("sourceBox"));
    auto *source = new QVBoxLayout(m_sourceBox);
    source->setContentsMargins(0, 0, 0, 0);
    source->setSpacing(4);
    source->addWidget(cardText(QStringLiteral("Source"), 12, palette::muted, true));
    m_deviceBox = new PageScrollingComboBox;
    m_deviceBox->setObjectName(QStringLiteral("deviceBox"));
    m_deviceBox->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    connect(m_deviceBox, &QComboBox::activated, this, [this](int i) {
        if (m_filling || !m_devices || i < 0 || i >= m_devices->size())
            return;
        _applyMacOSDevice(m_devices->at(i));
    });
    source->addWidget(m_deviceBox);
    col->addWidget(m_sourceBox);

    m_lowLatencyRow = new QWidget;
    m_lowLatencyRow->setObjectName(QStringLiteral("lowLatencyRow"));
    auto *ll = new QHBoxLayout(m_lowLatencyRow);
    ll->setContentsMargins(0, 0, 0, 0);
    ll->setSpacing(12);
    ll->addWidget(icon(SoundIcon::tune, palette::muted, 22), 0, Qt::AlignVCenter);
    auto *llText = new QVBoxLayout;
    llText->setSpacing(2);
    llText->addWidget(cardText(QStringLiteral("Low-latency mode"), 14, palette::text, true));
    llText->addWidget(cardText(QStringLiteral("Less audio delay — trims buffering on both sides"), 12, palette::muted));
    ll->addLayout(llText, 1);
    m_lowLatencySwitch = new Toggle;
    m_lowLatencySwitch->setObjectName(QStringLiteral("lowLatencySwitch"));
    connect(m_lowLatencySwitch, &Toggle::toggleRequested, this, [this](bool on) { _toggleAudioLowLatency(on); });
    ll->addWidget(m_lowLatencySwitch, 0, Qt::AlignVCenter);
    col->addWidget(m_lowLatencyRow);

    outer->addWidget(m_card);

    m_notice = new QFrame;
    m_notice->setObjectName(QStringLiteral("setupNotice"));
    m_notice->setCursor(Qt::PointingHandCursor);
    m_notice->setStyleSheet(QStringLiteral("QFrame#setupNotice { background: #FFF4E0; border: 1px solid #F2D19B; "
                                           "border-radius: 12px; }"));
    auto *n = new QHBoxLayout(m_notice);
    n->setContentsMargins(14, 12, 10, 12);
    n->setSpacing(10);
    n->addWidget(icon(SoundIcon::speakerOff, palette::amber, 22), 0, Qt::AlignVCenter);
    auto *noticeLabel = cardText(noticeText(), 13, palette::amber, true);
    noticeLabel->setObjectName(QStringLiteral("noticeText"));
    n->addWidget(noticeLabel, 1);
    n->addWidget(icon(SoundIcon::chevronRight, palette::amber, 20), 0, Qt::AlignVCenter);
    m_notice->installEventFilter(this);
    outer->addWidget(m_notice);
}

bool AudioCard::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_notice && event->type() == QEvent::MouseButtonRelease) {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() == Qt::LeftButton && m_notice->rect().contains(mouse->position().toPoint()))
            _showBlackHoleGuide(false);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

bool AudioCard::lowLatency() const
{
    const std::optional<ServerSettings> &settings = m_session.settings();
    return settings && settings->audioLowLatency;
}

QStringList AudioCard::deviceEntries() const
{
    QStringList out;
    if (!m_devices)
        return out;
    const bool anyLoopback =
        std::any_of(m_devices->begin(), m_devices->end(), [](const AudioDevice &d) { return d.isLoopback; });
    for (const AudioDevice &d : *m_devices)
        out << (anyLoopback ? d.name : d.name + QStringLiteral("  [") + d.index + QStringLiteral("]"));
    return out;
}

bool AudioCard::showsSetupNotice() const
{
    return m_devices
        && std::none_of(m_devices->begin(), m_devices->end(), [](const AudioDevice &d) { return d.isLoopback; });
}

void AudioCard::redraw()
{
    const bool enabled = m_session.audioEnabled();
    m_streamingSwitch->setOn(enabled);
    m_offLine->setVisible(!enabled);
    m_scanRow->setVisible(enabled && !m_devices);
    m_sourceLine->setVisible(enabled && m_devices && m_devices->isEmpty());
    m_sourceBox->setVisible(enabled && m_devices && !m_devices->isEmpty());
    m_lowLatencyRow->setVisible(enabled);
    m_lowLatencySwitch->setOn(lowLatency());
    m_notice->setVisible(showsSetupNotice());

    m_filling = true;
    const QStringList entries = deviceEntries();
    QStringList current;
    for (int i = 0; i < m_deviceBox->count(); ++i)
        current << m_deviceBox->itemText(i);
    if (current != entries) {
        m_deviceBox->clear();
        m_deviceBox->addItems(entries);
    }
    int selected = -1;
    if (m_devices && m_selected)
        selected = int(m_devices->indexOf(*m_selected));
    m_deviceBox->setCurrentIndex(selected);
    m_filling = false;
    emit redrawn();
}

void AudioCard::select(const AudioDevice &device)
{
    m_selected = device;
    m_session.selectAudioDevice(device.index);
}

QCoro::Task<> AudioCard::_loadAudioSourceInfo()
{
    QPointer<AudioCard> self(this);
    m_devices.reset();
    redraw();

    const std::optional<QString> ffmpeg = co_await m_deps.findFfmpeg();
    if (!self)
        co_return;
    if (!ffmpeg) {
        m_devices = QList<AudioDevice>{};
        redraw();
        co_return;
    }

    // The listing races the time limit; a late listing is dropped.
    auto wait = std::make_unique<FirstEvent>();
    auto listing = std::make_shared<AudioDeviceListing>();
    FirstEvent *w = wait.get();
    m_clock->singleShot(scanTimeoutMs, w, [w] { w->finish(QStringLiteral("timeout")); });
    listInto(m_deps.listDevices, *ffmpeg, listing, QPointer<FirstEvent>(w));
    const QString outcome = co_await w->wait();
    if (!self)
        co_return;
    if (outcome == QLatin1String("timeout")) {
        twLog(QString(), QStringLiteral("Audio device scan timed out"));
        co_return;
    }
    if (listing->permissionMissing) {
        _showMicrophonePermissionDialog();
        co_return;
    }
    const QList<AudioDevice> devices = listing->devices;
    if (!m_selected && !devices.isEmpty()) {
        const auto loop =
            std::find_if(devices.begin(), devices.end(), [](const AudioDevice &d) { return d.isLoopback; });
        select(loop != devices.end() ? *loop : devices.first());
    }
    m_devices = devices;
    redraw();
    if (std::none_of(devices.begin(), devices.end(), [](const AudioDevice &d) { return d.isLoopback; }))
        _showBlackHoleGuide(true);
}

void AudioCard::_showBlackHoleGuide(bool automatic)
{
    if (m_guideOpen)
        return;
    if (automatic) {
        if (m_guideShownAutomatically)
            return;
        m_guideShownAutomatically = true;
    }
    m_guideOpen = true;
    QPointer<AudioCard> self(this);
    m_deps.openGuide(
        this,
        [self] {
            if (self)
                self->_loadAudioSourceInfo();
        },
        [self] {
            if (self)
                self->m_guideOpen = false;
        });
}

void AudioCard::_showMicrophonePermissionDialog()
{
    if (m_microphoneDialogShown || !m_host.showWarningDialog)
        return;
    m_microphoneDialogShown = true;
    m_host.showWarningDialog(
        QStringLiteral("Microphone access required"),
        QStringLiteral("Tarnwick needs microphone access to detect and stream audio devices on macOS. Open System "
                       "Settings → Privacy & Security → Microphone, enable Tarnwick, then restart the app."));
}

QCoro::Task<> AudioCard::_toggleAudioStreaming(bool on)
{
    QPointer<AudioCard> self(this);
    if (on) {
        const std::optional<QString> ffmpeg = co_await m_deps.findFfmpeg();
        if (!self)
            co_return;
        if (!ffmpeg) {
            if (m_host.showSnack)
                m_host.showSnack(QStringLiteral("FFmpeg is missing — finish the one-time audio setup first"), true);
            _showBlackHoleGuide(false);
            redraw();
            co_return;
        }
    }
    co_await m_session.setAudioEnabled(on);
}

QCoro::Task<> AudioCard::_toggleAudioLowLatency(bool on)
{
    co_await m_session.setAudioLowLatency(on);
}

QCoro::Task<> AudioCard::_applyMacOSDevice(AudioDevice device)
{
    if (device.name.isEmpty() || (m_selected && *m_selected == device))
        co_return;
    QPointer<AudioCard> self(this);
    m_selected = device;
    redraw();
    const bool ok = co_await m_session.switchAudioDevice(device.index);
    if (!ok && self && m_host.showSnack)
        m_host.showSnack(QStringLiteral("Failed to switch device"), true);
}

} // namespace tw
