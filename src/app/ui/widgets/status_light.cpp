/*
 * Paints a 28 px disc of the colour at 18% opacity with a solid dot of radius 7 centred in it;
 * setColor repaints only when the colour actually changes.
 */
#include "ui/widgets/status_light.h"

#include <QPainter>

namespace tw {

StatusLight::StatusLight(QWidget *parent) : QWidget(parent), m_color(Qt::gray)
{
    setFixedSize(sizeHint());
}

void StatusLight::setColor(const QColor &color)
{
    if (m_color == color)
        return;
    m_color = color;
    update();
}

void StatusLight::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    QColor halo = m_color;
    halo.setAlphaF(0.18f);
    p.setBrush(halo);
    p.drawEllipse(QRectF(rect()));
    p.setBrush(m_color);
    const QPointF c = QRectF(rect()).center();
    p.drawEllipse(c, 7, 7);
}

} // namespace tw
