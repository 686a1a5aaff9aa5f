/*
 * Draws a faint full ring with a 100-degree arc over it and turns the arc while shown: each timer
 * tick adds 12 degrees, modulo 360, and repaints.
 */
#include "ui/widgets/spinner.h"

#include "core/clock.h"
#include "ui/widgets/theme.h"

#include <QPainter>

namespace tw {

Spinner::Spinner(int diameter, Clock *clock, QWidget *parent)
    : QWidget(parent), m_diameter(diameter), m_color(palette::cyan),
      m_timer((clock ? clock : Clock::system())->createTimer(this))
{
    setFixedSize(diameter, diameter);
    // Spinners of 32 px and up get the thicker stroke; setStrokeWidth can change it later.
    m_stroke = diameter >= 32 ? 4 : 2.5;
    connect(m_timer, &Timer::timeout, this, [this] {
        m_angle = (m_angle + 12) % 360;
        update();
    });
}

void Spinner::setColor(const QColor &color)
{
    m_color = color;
    update();
}

void Spinner::setStrokeWidth(qreal width)
{
    m_stroke = width;
    update();
}

// Ticks every 33 ms, so 30 ticks of 12 degrees make one turn in about 990 ms; hiding stops the
// ticks.
void Spinner::showEvent(QShowEvent *) { m_timer->start(33); }
void Spinner::hideEvent(QHideEvent *) { m_timer->stop(); }

void Spinner::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A 4 px stroke on a 32 px spinner gives a 3 px inset, which keeps the pen inside the widget.
    const qreal inset = m_stroke / 2 + 1;
    const QRectF box = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    QColor track = m_color;
    track.setAlphaF(0.15f);
    p.setPen(QPen(track, m_stroke));
    p.drawEllipse(box);
    p.setPen(QPen(m_color, m_stroke, Qt::SolidLine, Qt::RoundCap));
    p.drawArc(box, -m_angle * 16, 100 * 16);
}

} // namespace tw
