/*
 * A card that shows and edits the sound-on flag and the volume held in the AppSettings it was
 * given. Both handlers follow the same order: write the field, redraw, save (logging any failure),
 * then call onChanged. redraw is where the widgets are set from the settings. It runs at
 * construction, on every show and after each change. It blocks the slider's signals so that
 * setting the value does not loop back into onSlider.
 */
#include "ui/phone/sound_settings_card.h"

#include "core/log.h"
#include "models/app_settings.h"
#include "ui/widgets/sound_icons.h"
#include "ui/widgets/switch_tile.h"
#include "ui/widgets/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QSlider>
#include <QVBoxLayout>
#include <cmath>

namespace tw {

namespace {

// The colour goes into the style sheet as #AARRGGBB, so kSubtle keeps its alpha. bold adds
// font-weight 600.
QLabel *text(const QString &t, int px, const QColor &color, bool bold = false)
{
    auto *l = new QLabel(t);
    l->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; %3 background: transparent;")
                         .arg(color.name(QColor::HexArgb))
                         .arg(px)
                         .arg(bold ? QStringLiteral("font-weight: 600;") : QString()));
    return l;
}

QLabel *iconLabel(SoundIcon kind, const QColor &color, int size)
{
    auto *l = new QLabel;
    l->setFixedSize(size, size);
    l->setPixmap(soundIconPixmap(kind, color, size));
    l->setStyleSheet(QStringLiteral("background: transparent;"));
    return l;
}

const QColor kText(255, 255, 255);
// White at alpha 150 of 255, for captions and the small speaker icons.
const QColor kSubtle(255, 255, 255, 150);

} // namespace

SoundSettingsCard::SoundSettingsCard(AppSettings *settings, std::function<void()> onChanged, QWidget *parent)
    : QWidget(parent), m_settings(settings), m_onChanged(std::move(onChanged))
{
    setObjectName(QStringLiteral("soundSettingsCard"));
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("QWidget#soundSettingsCard { background: %1; border-radius: 16px; }")
                      .arg(palette::phoneCard.name()));
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(16, 14, 16, 14);
    col->setSpacing(12);
    col->addWidget(text(QStringLiteral("Audio Streaming"), 16, kText, true));

    auto *row = new QHBoxLayout;
    row->setSpacing(12);
    m_speaker = new QLabel;
    m_speaker->setFixedSize(24, 24);
    m_speaker->setObjectName(QStringLiteral("speakerIcon"));
    row->addWidget(m_speaker, 0, Qt::AlignVCenter);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(text(QStringLiteral("Enable Sound"), 15, kText));
    titles->addWidget(text(QStringLiteral("Stream PC audio"), 12, kSubtle));
    row->addLayout(titles, 1);
    m_switch = new Toggle;
    m_switch->setObjectName(QStringLiteral("soundSwitch"));
    m_switch->setScheme(schemeFromSeed(true));
    connect(m_switch, &Toggle::toggleRequested, this, &SoundSettingsCard::onSwitch);
    row->addWidget(m_switch, 0, Qt::AlignVCenter);
    col->addLayout(row);

    m_volumeRow = new QWidget;
    m_volumeRow->setObjectName(QStringLiteral("volumeRow"));
    auto *v = new QVBoxLayout(m_volumeRow);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(6);
    v->addWidget(text(QStringLiteral("Volume"), 13, kSubtle));
    auto *sliderRow = new QHBoxLayout;
    sliderRow->addWidget(iconLabel(SoundIcon::speakerQuiet, kSubtle, 20));
    m_slider = new QSlider(Qt::Horizontal);
    m_slider->setObjectName(QStringLiteral("volumeSlider"));
    // The range is 0 to volumeSteps (20), so each step is 1 / 20 = 0.05 of full volume.
    m_slider->setRange(0, volumeSteps);
    m_slider->setPageStep(1);
    // Room for the whole thumb, which stands out above and below the groove.
    m_slider->setMinimumHeight(32);
    connect(m_slider, &QSlider::valueChanged, this, &SoundSettingsCard::onSlider);
    sliderRow->addWidget(m_slider, 1);
    sliderRow->addWidget(iconLabel(SoundIcon::speakerLoud, kSubtle, 20));
    v->addLayout(sliderRow);
    col->addWidget(m_volumeRow);
    // Fills the widgets from the settings right away; showEvent repeats this in case the settings
    // change before the card is shown.
    redraw();
}

void SoundSettingsCard::redraw()
{
    const bool on = m_settings->soundEnabled;
    m_speaker->setPixmap(soundIconPixmap(on ? SoundIcon::speakerLoud : SoundIcon::speakerOff,
                                         on ? palette::cyan : kSubtle, 24));
    m_switch->setOn(on);
    // The volume row is hidden while sound is off.
    m_volumeRow->setVisible(on);
    const QSignalBlocker block(m_slider);
    // The stored volume is rounded to the nearest step: 0.37 × 20 = 7.4 gives 7. The stored 0.37
    // is left as it is until the user moves the slider.
    m_slider->setValue(int(std::lround(m_settings->soundVolume * volumeSteps)));
}

void SoundSettingsCard::showEvent(QShowEvent *event)
{
    redraw();
    QWidget::showEvent(event);
}

void SoundSettingsCard::onSwitch(bool on)
{
    m_settings->soundEnabled = on;
    redraw();
    QString error;
    // A failed save is only logged; the field keeps its new value and onChanged still runs.
    if (!m_settings->save(&error))
        twLog(QString(), QStringLiteral("Failed to save sound settings: ") + error);
    if (m_onChanged)
        m_onChanged();
}

void SoundSettingsCard::onSlider(int step)
{
    // Step 7 stores 7 / 20 = 0.35.
    m_settings->soundVolume = double(step) / volumeSteps;
    redraw();
    QString error;
    if (!m_settings->save(&error))
        twLog(QString(), QStringLiteral("Failed to save sound settings: ") + error);
    if (m_onChanged)
        m_onChanged();
}

} // namespace tw
