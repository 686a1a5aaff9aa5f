/*
 * Handles sound volume and mute for the trackpad through three widgets. VolumeControl holds the
 * muted flag and the stored volume, drives the sound service and writes both values to the app
 * settings. VolumeButton sits in the top bar: a tap toggles the popup and a long press toggles
 * mute. VolumePopup shows a slider, an icon and a percentage, and reports slider moves back to the
 * control. Every state change goes through VolumeControl::redraw, which refreshes both widgets,
 * shows or hides the popup and emits changed. A hide timer closes the popup after a period without
 * use.
 */
#include "ui/phone/volume_control.h"

#include "core/clock.h"
#include "core/number_text.h"
#include "models/app_settings.h"
#include "phone/sound_service.h"
#include "ui/widgets/sound_icons.h"
#include "ui/widgets/theme.h"

#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QSlider>
#include <QTouchEvent>
#include <QVBoxLayout>
#include <cmath>

namespace tw {

namespace {

// A volume of 0.4 or more shows the loud speaker icon; 0.39 shows the quiet one.
constexpr double kLoudFrom = 0.4;

QString speakerName(bool off, double volume)
{
    if (off)
        return QStringLiteral("off");
    return volume >= kLoudFrom ? QStringLiteral("loud") : QStringLiteral("quiet");
}

SoundIcon speakerIcon(const QString &name)
{
    if (name == QLatin1String("off"))
        return SoundIcon::speakerOff;
    return name == QLatin1String("loud") ? SoundIcon::speakerLoud : SoundIcon::speakerQuiet;
}

QString flag(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

} // namespace

// --- button ---------------------------------------------------------------------

VolumeButton::VolumeButton(VolumeControl *control, Clock *clock, QWidget *parent)
    : QWidget(parent), m_control(control), m_longPress(clock->createTimer(this))
{
    setObjectName(QStringLiteral("volumeButton"));
    setFixedSize(38, 38);
    setCursor(Qt::PointingHandCursor);
    m_longPress->setSingleShot(true);
    // Fires while the finger is still down, so mute toggles at once, before the finger is
    // released.
    connect(m_longPress, &Timer::timeout, this, [this] {
        m_longPressed = true;
        m_control->_toggleMute();
    });
}

QString VolumeButton::iconName() const { return speakerName(m_control->isMuted(), m_control->volume()); }

void VolumeButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 20));
    p.drawRoundedRect(QRectF(rect()), 10, 10);
    // Dimmer when muted.
    const QColor color(255, 255, 255, m_control->isMuted() ? 77 : 140);
    const int icon = 17;
    p.drawPixmap((width() - icon) / 2, (height() - icon) / 2,
                 soundIconPixmap(speakerIcon(iconName()), color, icon, devicePixelRatioF()));
}

void VolumeButton::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    m_longPressed = false;
    m_longPress->start(longPressMs);
    event->accept();
}

void VolumeButton::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    // The press counts as long if the timeout already ran, or if the timer is not running for any
    // other reason.
    const bool wasLong = m_longPressed || !m_longPress->isActive();
    m_longPress->stop();
    // A short press that is released outside the button does nothing.
    if (!wasLong && rect().contains(event->position().toPoint()))
        m_control->_toggleVolumeSlider();
    m_longPressed = false;
    event->accept();
}

// --- popup -------------------------------------------------------------------------

VolumePopup::VolumePopup(VolumeControl *control, QWidget *parent) : QWidget(parent), m_control(control)
{
    setObjectName(QStringLiteral("volumePopup"));
    setAttribute(Qt::WA_AcceptTouchEvents);
    setFixedWidth(popupWidth);
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(14, 12, 14, 10);
    col->setSpacing(6);
    auto *row = new QHBoxLayout;
    m_icon = new QLabel;
    m_icon->setFixedSize(20, 20);
    row->addWidget(m_icon);
    auto *title = new QLabel(QStringLiteral("Volume"));
    title->setStyleSheet(QStringLiteral("color: white; font-size: 14px; font-weight: 600; background: transparent;"));
    row->addWidget(title, 1);
    m_percent = new QLabel;
    m_percent->setObjectName(QStringLiteral("percent"));
    m_percent->setStyleSheet(QStringLiteral("color: rgba(255,255,255,180); font-size: 13px; background: transparent;"));
    row->addWidget(m_percent);
    col->addLayout(row);
    m_slider = new QSlider(Qt::Horizontal);
    m_slider->setObjectName(QStringLiteral("popupSlider"));
    m_slider->setRange(0, sliderSteps);
    // Room for the whole thumb, which stands out above and below the groove.
    m_slider->setMinimumHeight(32);
    connect(m_slider, &QSlider::valueChanged, this,
            [this](int v) { m_control->_onVolumeChanged(double(v) / sliderSteps); });
    col->addWidget(m_slider);
    adjustSize();
}

QString VolumePopup::percentText() const { return m_percent->text(); }

QString VolumePopup::iconName() const { return m_iconName; }

void VolumePopup::redraw()
{
    const double value = m_control->shownValue();
    // The popup takes its icon from the shown value alone, so a value of 0 reads as off.
    m_iconName = speakerName(value <= 0.0, value);
    m_icon->setPixmap(soundIconPixmap(speakerIcon(m_iconName), QColor(255, 255, 255, 200), 20));
    // For example, a value of 0.456 shows as 46%.
    m_percent->setText(QString::number(std::lround(value * 100)) + QLatin1Char('%'));
    // Blocks the slider's valueChanged signal. Without it, a redraw would call _onVolumeChanged,
    // which saves settings and restarts the hide timer, and that would redraw again.
    const QSignalBlocker block(m_slider);
    m_slider->setValue(int(std::lround(value * sliderSteps)));
}

bool VolumePopup::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd: {
        // The popup owns every touch on it; a touch on the slider's row moves it.
        auto *touch = static_cast<QTouchEvent *>(event);
        // Only the first point counts, and a lift does not move the slider.
        if (!touch->points().isEmpty() && event->type() != QEvent::TouchEnd) {
            const QPointF at = touch->points().first().position();
            // The touch band reaches 8 px above and below the slider, so a slightly missed thumb
            // still moves it.
            const QRect track = m_slider->geometry().adjusted(0, -8, 0, 8);
            if (track.contains(at.toPoint()) && m_slider->width() > 0) {
                // For example, with the slider at x=14 and 200 px wide, a touch at x=114 gives
                // 0.5. Touches beyond either end are clamped to 0 or 1.
                const double fraction = qBound(0.0, (at.x() - m_slider->x()) / m_slider->width(), 1.0);
                // This setValue is not blocked, so it goes through _onVolumeChanged like a drag
                // does.
                m_slider->setValue(int(std::lround(fraction * sliderSteps)));
            }
        }
        event->accept();
        return true;
    }
    case QEvent::TouchCancel:
        event->accept();
        return true;
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
        // The slider and labels still get their normal handling, but an event left ignored would
        // bubble up to the parent.
        QWidget::event(event);
        event->accept(); // never on to the trackpad beneath
        return true;
    default:
        return QWidget::event(event);
    }
}

void VolumePopup::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(255, 255, 255, 30), 1));
    p.setBrush(QColor(0x24, 0x24, 0x3A, 245));
    // The half-pixel inset puts the 1 px border on whole pixels.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
}

// --- control ---------------------------------------------------------------------------

VolumeControl::VolumeControl(Options options, QWidget *host)
    : QObject(host), m_options(std::move(options)),
      m_sound(m_options.sound ? m_options.sound : &SoundService::instance()), m_host(host)
{
    // With no clock given, the system clock is used, and the button's long-press timer shares the
    // same clock.
    Clock *clock = m_options.clock ? m_options.clock : Clock::system();
    if (!m_options.log)
        m_options.log = [](const QString &text) { qDebug().noquote() << text; };
    m_hideTimer = clock->createTimer(this);
    m_hideTimer->setSingleShot(true);
    connect(m_hideTimer, &Timer::timeout, this, [this] {
        m_popupVisible = false;
        redraw();
    });
    m_button = new VolumeButton(this, clock, host);
    m_popup = new VolumePopup(this, host);
    m_popup->hide();
    // Watches the host so the popup follows its top-right corner when the host resizes.
    host->installEventFilter(this);

    // Opening the trackpad: the stored settings decide.
    const AppSettings &s = *m_options.settings;
    m_muted = !s.soundEnabled;
    // The stored volume is kept even while muted, so unmuting restores it.
    m_volume = s.soundVolume;
    // The sound service gets 0 when sound is disabled or the stored volume is 0.
    m_sound->setVolume(s.soundEnabled && s.soundVolume > 0 ? s.soundVolume : 0.0);
    m_options.log(QStringLiteral("Initialized audio from settings: enabled=") + flag(s.soundEnabled)
                  + QStringLiteral(", volume=") + realNumberText(s.soundVolume) + QStringLiteral(", muted=")
                  + flag(m_muted));
    redraw();
}

VolumeControl::~VolumeControl() = default;

void VolumeControl::setSafeAreaTop(int top)
{
    m_safeTop = top;
    placePopup();
}

void VolumeControl::placePopup()
{
    m_popup->adjustSize();
    // The popup's right edge sits rightMargin in from the host's right edge, and it sits topOffset
    // below the safe area.
    m_popup->move(m_host->width() - VolumePopup::rightMargin - VolumePopup::popupWidth,
                  m_safeTop + VolumePopup::topOffset);
}

bool VolumeControl::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_host && event->type() == QEvent::Resize)
        placePopup();
    // The filter only observes: every event still reaches the host.
    return QObject::eventFilter(watched, event);
}

void VolumeControl::redraw()
{
    m_button->update();
    m_popup->redraw();
    if (m_popupVisible) {
        placePopup();
        m_popup->show();
        // Raised so the popup stays above sibling widgets on the host, such as the trackpad
        // surface.
        m_popup->raise();
    } else {
        m_popup->hide();
    }
    emit changed();
}

void VolumeControl::_toggleVolumeSlider()
{
    m_popupVisible = !m_popupVisible;
    // Opening the popup starts the auto-hide countdown; closing it cancels the countdown.
    if (m_popupVisible)
        m_hideTimer->start(hideAfterMs);
    else
        m_hideTimer->stop();
    redraw();
}

void VolumeControl::_toggleMute()
{
    m_muted = !m_muted;
    if (m_muted) {
        // m_volume is left unchanged, so unmuting brings back the earlier level.
        m_sound->setVolume(0.0);
    } else {
        m_sound->setVolume(m_volume);
        if (m_options.connectedAddress) {
            // The connection hooks are optional. Playback is asked to start only when an address
            // callback exists and returns a non-empty address, and the key id is empty when it has
            // no callback.
            if (const std::optional<QString> address = m_options.connectedAddress(); address && !address->isEmpty())
                // Starts playback if it was not running.
                m_sound->onConnected(*address, m_options.connectedKeyId ? m_options.connectedKeyId() : QByteArray());
        }
    }
    redraw();
    _saveAudioSettings();
}

void VolumeControl::_onVolumeChanged(double value)
{
    m_volume = value;
    // Any value above 0 unmutes, and dragging to 0 mutes.
    m_muted = value == 0.0;
    m_sound->setVolume(value);
    redraw();
    _saveAudioSettings();
    // Restarted on each change, so the popup stays open while the slider is being moved.
    m_hideTimer->start(hideAfterMs);
}

void VolumeControl::_saveAudioSettings()
{
    AppSettings &s = *m_options.settings;
    // Mute is stored as "sound disabled", and the last volume is stored beside it.
    s.soundEnabled = !m_muted;
    s.soundVolume = m_volume;
    s.save(); // the store writes at once; nothing to wait for
    m_options.log(QStringLiteral("Saved audio settings: enabled=") + flag(s.soundEnabled) + QStringLiteral(", volume=")
                  + realNumberText(s.soundVolume));
}

} // namespace tw
