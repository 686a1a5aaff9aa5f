/*
 * Toggle draws a pill switch whose position changes only through setOn; on a click it emits
 * toggleRequested with the opposite of its current state. SwitchTile puts a Toggle beside a title
 * and a subtitle, forwards the Toggle's request, and raises the same request when the rest of the
 * row is clicked. The owner answers a request by calling setOn, which is what moves the switch.
 */
#include "ui/widgets/switch_tile.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace tw {

Toggle::Toggle(QWidget *parent) : QAbstractButton(parent), m_scheme(schemeFromSeed(false))
{
    setCursor(Qt::PointingHandCursor);
    setFixedSize(sizeHint());
    setFocusPolicy(Qt::StrongFocus);
    // The click leaves m_on alone, so the switch stays put until the owner calls setOn.
    connect(this, &QAbstractButton::clicked, this, [this] { emit toggleRequested(!m_on); });
}

void Toggle::setOn(bool on)
{
    if (m_on == on)
        return;
    m_on = on;
    // The state reaches assistive tools through the accessible description.
    setAccessibleDescription(on ? QStringLiteral("on") : QStringLiteral("off"));
    update();
}

void Toggle::setScheme(const ColorScheme &scheme)
{
    m_scheme = scheme;
    update();
}

void Toggle::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Example: the 52 by 32 size gives a 50 by 30 track with a 15 px end radius.
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    const qreal r = track.height() / 2;
    if (m_on) {
        p.setPen(Qt::NoPen);
        // An on switch that is disabled uses a much lighter onSurface colour in place of the
        // primary colour.
        p.setBrush(isEnabled() ? m_scheme.primary : m_scheme.onSurface.lighter(300));
        p.drawRoundedRect(track, r, r);
        const qreal d = 24;
        p.setBrush(m_scheme.onPrimary);
        // The on knob is 24 px across and sits 4 px from the track's right end.
        p.drawEllipse(QRectF(track.right() - 4 - d, track.center().y() - d / 2, d, d));
    } else {
        p.setPen(QPen(m_scheme.outline, 2));
        p.setBrush(m_scheme.surfaceContainerHighest);
        // One more pixel of inset keeps the 2 px outline inside the widget.
        p.drawRoundedRect(track.adjusted(1, 1, -1, -1), r - 1, r - 1);
        const qreal d = 16;
        p.setPen(Qt::NoPen);
        p.setBrush(m_scheme.outline);
        // The off knob is smaller, 16 px across, and sits 8 px from the left end.
        p.drawEllipse(QRectF(track.left() + 8, track.center().y() - d / 2, d, d));
    }
}

SwitchTile::SwitchTile(const QString &title, const QString &subtitle, QWidget *parent)
    : QWidget(parent), m_title(new QLabel(title)), m_subtitle(new QLabel(subtitle)), m_toggle(new Toggle)
{
    // These role values select the QLabel[role=...] rules of the theme's style sheet.
    m_title->setProperty("role", QStringLiteral("value"));
    m_subtitle->setProperty("role", QStringLiteral("muted"));
    m_subtitle->setWordWrap(true);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(m_title);
    texts->addWidget(m_subtitle);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 6, 0, 6);
    row->setSpacing(16);
    row->addLayout(texts, 1);
    row->addWidget(m_toggle, 0, Qt::AlignVCenter);
    setCursor(Qt::PointingHandCursor);
    connect(m_toggle, &Toggle::toggleRequested, this, &SwitchTile::toggleRequested);
}

QString SwitchTile::title() const { return m_title->text(); }
QString SwitchTile::subtitle() const { return m_subtitle->text(); }

void SwitchTile::mousePressEvent(QMouseEvent *event)
{
    // Accepting the press makes the release come here too.
    event->setAccepted(event->button() == Qt::LeftButton);
}

void SwitchTile::mouseReleaseEvent(QMouseEvent *event)
{
    // Only a release inside the tile counts, so dragging out before letting go asks for nothing.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && isEnabled())
        emit toggleRequested(!m_toggle->isOn());
}

} // namespace tw
