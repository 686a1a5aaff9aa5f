/*
 * Draws the app's line icons as vector paths in a 24-by-24 design space. strokedIconPixmap
 * prepares a transparent, scaled pixmap and a round-capped pen, then runs a painting callback.
 * iconPixmap plugs paint() into it for each kind. makeIcon bundles a normal pixmap and a faded
 * disabled pixmap into a QIcon. Arcs that need a head go through drawArcWithArrow, which works out
 * the arc's direction at its end and fills a small triangle there.
 */
#include "ui/widgets/icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QtMath>
#include <cmath>

namespace tw {

namespace {

// Angles follow QPainterPath: degrees, 0 at three o'clock, positive counter-clockwise; a negative
// span runs clockwise.
void drawArcWithArrow(QPainter &p, const QRectF &box, double startDeg, double spanDeg, bool arrow)
{
    QPainterPath arc;
    arc.arcMoveTo(box, startDeg);
    arc.arcTo(box, startDeg, spanDeg);
    p.drawPath(arc);
    if (!arrow)
        return;
    // Arrow head at the end of the arc, pointing along it.
    const QPointF end = arc.currentPosition();
    // The end angle sets the head's direction. For example, refresh ends at 20 - 290 = -270
    // degrees, the top of the circle.
    const double a = qDegreesToRadians(startDeg + spanDeg);
    const double dir = spanDeg > 0 ? 1.0 : -1.0;
    // With y growing downward, the counter-clockwise tangent at angle a is (-sin a, -cos a), and
    // dir flips it for clockwise spans. For refresh, sin(-270°) = 1 and cos = 0 with dir -1,
    // giving (1, 0), pointing right.
    const QPointF tangent(-std::sin(a) * dir, -std::cos(a) * dir);
    const QPointF normal(-tangent.y(), tangent.x());
    QPolygonF head;
    // The tip sits 3 units ahead of the end along the tangent; the two base corners sit 0.8 units
    // back and 3.2 units to either side.
    head << end + tangent * 3.0 << end - tangent * 0.8 + normal * 3.2 << end - tangent * 0.8 - normal * 3.2;
    // save/restore brings the stroke pen and the empty brush back after the filled head.
    p.save();
    p.setBrush(p.pen().color());
    p.setPen(Qt::NoPen);
    p.drawPolygon(head);
    p.restore();
}

void paint(QPainter &p, IconKind kind)
{
    switch (kind) {
    case IconKind::copy:
        p.drawRoundedRect(QRectF(8.5, 8.5, 11, 12), 2, 2);
        p.drawPolyline(QPolygonF({QPointF(5.5, 16), QPointF(4.5, 16), QPointF(4.5, 4.5), QPointF(15, 4.5),
                                  QPointF(15, 5.5)}));
        break;
    case IconKind::refresh: // clockwise, head at the top pointing right
        drawArcWithArrow(p, QRectF(4.5, 5.5, 15, 15), 20, -290, true);
        break;
    case IconKind::restart: // counter-clockwise, head at the top pointing left
        drawArcWithArrow(p, QRectF(4.5, 5.5, 15, 15), 160, 290, true);
        break;
    case IconKind::power: {
        QPainterPath arc;
        arc.arcMoveTo(QRectF(4.5, 5, 15, 15), 60);
        // The ring is a 300-degree clockwise arc from 60 degrees, ending at 120. This leaves a
        // 60-degree gap at the top for the vertical stroke.
        arc.arcTo(QRectF(4.5, 5, 15, 15), 60, -300);
        p.drawPath(arc);
        p.drawLine(QPointF(12, 3.5), QPointF(12, 11.5));
        break;
    }
    case IconKind::help: {
        p.drawEllipse(QRectF(3, 3, 18, 18));
        QPainterPath q;
        q.moveTo(9.3, 9.6);
        q.cubicTo(9.3, 7.9, 10.6, 7, 12, 7);
        q.cubicTo(13.6, 7, 14.8, 8, 14.8, 9.5);
        q.cubicTo(14.8, 11.6, 12, 11.7, 12, 14);
        p.drawPath(q);
        // Dots are filled discs drawn with no pen; restore() then returns the stroke pen.
        p.save();
        p.setBrush(p.pen().color());
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(12, 17), 1.2, 1.2);
        p.restore();
        break;
    }
    case IconKind::info:
        p.drawEllipse(QRectF(3, 3, 18, 18));
        p.drawLine(QPointF(12, 11), QPointF(12, 16.5));
        p.save();
        p.setBrush(p.pen().color());
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(12, 7.8), 1.2, 1.2);
        p.restore();
        break;
    case IconKind::globe:
        p.drawEllipse(QRectF(3, 3, 18, 18));
        p.drawEllipse(QRectF(8, 3, 8, 18));
        p.drawLine(QPointF(3, 12), QPointF(21, 12));
        p.drawLine(QPointF(4.5, 7.5), QPointF(19.5, 7.5));
        p.drawLine(QPointF(4.5, 16.5), QPointF(19.5, 16.5));
        break;
    case IconKind::update: // a clock inside a turning arrow
        // The arc runs 300 degrees clockwise from 150 to 210, leaving its gap on the left.
        drawArcWithArrow(p, QRectF(3.5, 3.5, 17, 17), 150, -300, true);
        p.drawPolyline(QPolygonF({QPointF(12, 8), QPointF(12, 12), QPointF(14.8, 13.8)}));
        break;
    case IconKind::download:
        p.drawLine(QPointF(12, 4), QPointF(12, 15));
        p.drawPolyline(QPolygonF({QPointF(7.5, 10.5), QPointF(12, 15), QPointF(16.5, 10.5)}));
        p.drawLine(QPointF(5, 19.5), QPointF(19, 19.5));
        break;
    case IconKind::checkCircle:
        p.drawEllipse(QRectF(3, 3, 18, 18));
        p.drawPolyline(QPolygonF({QPointF(8, 12.3), QPointF(10.8, 15), QPointF(16.2, 9.3)}));
        break;
    case IconKind::cloudOff: {
        QPainterPath a, b, c, d;
        a.addEllipse(QRectF(3.5, 10.5, 8, 8));
        b.addEllipse(QRectF(7, 5.5, 10, 10));
        c.addEllipse(QRectF(12.5, 9.5, 8, 9));
        d.addRect(QRectF(7.5, 14.5, 9, 4));
        // Uniting three ovals and a base rectangle strokes only the cloud's outer outline, not the
        // overlaps inside it.
        p.drawPath(a.united(b).united(c).united(d));
        p.drawLine(QPointF(3.5, 3.5), QPointF(20.5, 20.5));
        break;
    }
    case IconKind::error:
        p.drawEllipse(QRectF(3, 3, 18, 18));
        p.drawLine(QPointF(12, 7.5), QPointF(12, 13));
        p.save();
        p.setBrush(p.pen().color());
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(12, 16.4), 1.2, 1.2);
        p.restore();
        break;
    case IconKind::taskDone:
        p.drawRoundedRect(QRectF(5, 3.5, 14, 17), 2, 2);
        p.drawPolyline(QPolygonF({QPointF(8.5, 12.3), QPointF(11, 14.8), QPointF(15.5, 10)}));
        break;
    case IconKind::install:
        p.drawPolyline(QPolygonF({QPointF(4, 14), QPointF(4, 19.5), QPointF(20, 19.5), QPointF(20, 14)}));
        p.drawLine(QPointF(12, 3.5), QPointF(12, 14));
        p.drawPolyline(QPolygonF({QPointF(8, 10), QPointF(12, 14), QPointF(16, 10)}));
        break;
    }
}

} // namespace

QPixmap strokedIconPixmap(const QColor &color, qreal penWidth, int size, qreal devicePixelRatio, int trailingGap,
                          const std::function<void(QPainter &)> &paint)
{
    // The pixmap is wider by trailingGap, leaving blank space right of the icon. For example, size
    // 18, gap 6 and ratio 2 give 48x36 device pixels.
    QPixmap pm(QSize(size + trailingGap, size) * devicePixelRatio);
    pm.setDevicePixelRatio(devicePixelRatio);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // Paths are in 24-unit coordinates, and scaling by size/24 fits them to the requested size; an
    // 18-px icon draws at 0.75.
    p.scale(size / 24.0, size / 24.0);
    // The pen width is scaled too, so width 2 at size 18 strokes 1.5 px.
    QPen pen(color, penWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    paint(p);
    return pm;
}

QPixmap iconPixmap(IconKind kind, const QColor &color, int size, qreal devicePixelRatio, int trailingGap)
{
    return strokedIconPixmap(color, 2.0, size, devicePixelRatio, trailingGap, [kind](QPainter &p) { paint(p, kind); });
}

QIcon makeIcon(IconKind kind, const QColor &color, int size, int trailingGap)
{
    QIcon icon;
    // Both states are drawn at a fixed device pixel ratio of 2, whatever the screen.
    icon.addPixmap(iconPixmap(kind, color, size, 2.0, trailingGap), QIcon::Normal);
    QColor disabled = color;
    // The disabled state is the same icon at 38 % opacity.
    disabled.setAlphaF(0.38f);
    icon.addPixmap(iconPixmap(kind, disabled, size, 2.0, trailingGap), QIcon::Disabled);
    return icon;
}

} // namespace tw
