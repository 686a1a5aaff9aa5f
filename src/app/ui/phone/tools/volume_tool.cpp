/*
 * Builds the volume panel: a row of three VolumeToolButtons for volume down, mute and up, then a
 * row of previous, play and next buttons. Every button sends a named key through a KeySender. The
 * ConnectionService constructor creates and owns a ConnectionKeySender, while the other
 * constructor borrows a sender that must outlive the panel. Each key sent is preceded by a light
 * haptic from PhonePlatform.
 */
#include "ui/phone/tools/volume_tool.h"

#include "platform/phone_platform.h"
#include "protocol/key_names.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>

namespace tw {

VolumeToolButton::VolumeToolButton(const QString &icon, const QString &label, bool dark, QWidget *parent)
    : QPushButton(icon + QLatin1Char('\n') + label, parent)
    , m_hold(new QTimer(this))
{
    setFocusPolicy(Qt::NoFocus);
    setMinimumSize(96, 96);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The dark flag only picks the idle background; all three buttons share the pressed colour.
    setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 18px;"
                                 " font-size: 15px; font-weight: 600; }"
                                 "QPushButton:pressed { background: #3D3D66; }")
                      .arg(dark ? QStringLiteral("#15151F") : QStringLiteral("#2A2A44")));
    // The timer is single-shot, so a held finger emits longPressed once rather than repeatedly.
    m_hold->setSingleShot(true);
    m_hold->setInterval(longPressMs);
    connect(m_hold, &QTimer::timeout, this, [this] {
        m_longFired = true;
        emit longPressed();
    });
    // Each press clears m_longFired, so an earlier long press cannot swallow this tap.
    // hasLongPress is read at press time, so changing it takes effect on the next press.
    connect(this, &QPushButton::pressed, this, [this] {
        m_longFired = false;
        if (hasLongPress)
            m_hold->start();
    });
    // Releasing before longPressMs stops the timer, so only the tap follows.
    connect(this, &QPushButton::released, this, [this] { m_hold->stop(); });
    // QPushButton still emits clicked on a release after a long press. The m_longFired check turns
    // that click into nothing, so a held button produces only longPressed.
    connect(this, &QPushButton::clicked, this, [this] {
        if (!m_longFired)
            emit tapped();
    });
}

// m_ownSender is declared before m_sender, so it is constructed first and the reference binds to a
// live object.
VolumeTool::VolumeTool(ConnectionService &connection, std::function<void()> close, QWidget *parent)
    : ToolPanel(QStringLiteral("🔊"), QStringLiteral("PC Volume"), std::move(close), parent)
    , m_ownSender(std::make_unique<ConnectionKeySender>(connection))
    , m_sender(*m_ownSender)
{
    build();
}

VolumeTool::VolumeTool(KeySender &sender, std::function<void()> close, QWidget *parent)
    : ToolPanel(QStringLiteral("🔊"), QStringLiteral("PC Volume"), std::move(close), parent)
    , m_sender(sender)
{
    build();
}

void VolumeTool::build()
{
    auto *row = new QHBoxLayout;
    row->setSpacing(10);
    auto *down = new VolumeToolButton(QStringLiteral("🔉"), QStringLiteral("Vol −"), false, this);
    auto *mute = new VolumeToolButton(QStringLiteral("🔇"), QStringLiteral("Mute"), true, this);
    auto *up = new VolumeToolButton(QStringLiteral("🔊"), QStringLiteral("Vol +"), false, this);
    down->setObjectName(QStringLiteral("volumeDown"));
    mute->setObjectName(QStringLiteral("volumeMute"));
    up->setObjectName(QStringLiteral("volumeUp"));
    // With long press off, mute never starts its timer and reacts only to taps.
    mute->hasLongPress = false;
    connect(down, &VolumeToolButton::tapped, this, [this] { _bumpVolume(-1); });
    connect(down, &VolumeToolButton::longPressed, this, [this] { _bumpVolume(-longPressSteps); });
    connect(up, &VolumeToolButton::tapped, this, [this] { _bumpVolume(1); });
    connect(up, &VolumeToolButton::longPressed, this, [this] { _bumpVolume(longPressSteps); });
    connect(mute, &VolumeToolButton::tapped, this, [this] { _sendMedia(QStringLiteral("volumemute")); });
    row->addWidget(down);
    row->addWidget(mute);
    row->addWidget(up);
    body()->addLayout(row);

    auto *divider = new QFrame(this);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: #34345A;"));
    body()->addWidget(divider);

    auto *media = new QHBoxLayout;
    media->setSpacing(18);
    media->addStretch(1);
    struct M {
        const char *icon;
        QString name;
        const char *object;
        int size;
    };
    // The play button is the larger one, and a size above 52 is what gives it the accent
    // background and the bigger font below.
    for (const M &m : {M{"⏮", keys::mediaPrev, "mediaPrev", 52}, M{"⏯", keys::mediaPlay, "mediaPlay", 66},
                       M{"⏭", keys::mediaNext, "mediaNext", 52}}) {
        auto *b = new QPushButton(QString::fromUtf8(m.icon), this);
        b->setObjectName(QString::fromLatin1(m.object));
        b->setFocusPolicy(Qt::NoFocus);
        b->setFixedSize(m.size, m.size);
        const bool main = m.size > 52;
        // The radius is half the side, which makes each button a circle; for the 66 px play button
        // that is a 33 px radius and a 26 px font.
        b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: %2px;"
                                        " font-size: %3px; } QPushButton:pressed { background: #3D3D66; }")
                             .arg(main ? QStringLiteral("#4F6BED") : QStringLiteral("#2A2A44"))
                             .arg(m.size / 2)
                             .arg(main ? 26 : 20));
        connect(b, &QPushButton::clicked, this, [this, name = m.name] { _sendMedia(name); });
        media->addWidget(b, 0, Qt::AlignVCenter);
    }
    media->addStretch(1);
    body()->addLayout(media);

    auto *hint = new QLabel(QStringLiteral("Long-press Vol +/− to change by 5 steps"), this);
    hint->setAlignment(Qt::AlignCenter);
    hint->setStyleSheet(QStringLiteral("color: #9A9AB8; font-size: 12px;"));
    body()->addWidget(hint);
}

void VolumeTool::_sendMedia(const QString &name)
{
    PhonePlatform::instance().lightHaptic();
    m_sender.sendKey(name);
}

void VolumeTool::_bumpVolume(int n)
{
    // Any n of 1 or more sends volume up, while zero or a negative n picks volume down. The loop
    // then sends |n| keys, so n = -5 sends five volume-down keys with five haptics, and n = 0
    // sends nothing.
    const QString name = n >= 1 ? keys::volumeUp : keys::volumeDown;
    for (int i = 0; i < std::abs(n); ++i) {
        PhonePlatform::instance().lightHaptic();
        m_sender.sendKey(name);
    }
}

} // namespace tw
