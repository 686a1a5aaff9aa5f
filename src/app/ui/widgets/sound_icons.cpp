/*
 * Draws the sound and setup icons as strokes on a 24-unit grid. paint picks the shapes for one
 * SoundIcon, and soundIconPixmap hands that drawing to strokedIconPixmap with a 1.8-unit pen and
 * no trailing gap; that function supplies the scaled, transparent, unfilled canvas. soundIcon
 * wraps the pixmap in a QIcon at the default device pixel ratio of 2.0.
 */
#include "ui/widgets/sound_icons.h"
#include "ui/widgets/icons.h"

#include <QPainter>
#include <QPainterPath>

namespace tw {

namespace {

// This is the speaker shared by the three speaker icons: a closed outline from a box on the left
// to a cone reaching x = 12. The canvas has no fill, so it stays hollow.
void speakerBody(QPainter &p)
{
    QPolygonF body;
    body << QPointF(3.5, 9.5) << QPointF(7.5, 9.5) << QPointF(12, 5) << QPointF(12, 19) << QPointF(7.5, 14.5)
         << QPointF(3.5, 14.5);
    p.drawPolygon(body);
}

// Every coordinate is in grid units on an already scaled painter, so (12, 12) is the icon's centre
// at any pixel size.
void paint(QPainter &p, SoundIcon kind)
{
    switch (kind) {
    case SoundIcon::headphones: {
        QPainterPath band;
        band.moveTo(4, 15);
        band.lineTo(4, 12);
        // The arc runs from the circle's left edge (4, 12) over the top to its right edge (20,
        // 12); a negative sweep is clockwise in Qt.
        band.arcTo(QRectF(4, 4, 16, 16), 180, -180);
        band.lineTo(20, 15);
        p.drawPath(band);
        p.drawRoundedRect(QRectF(3.5, 13.5, 4, 7), 1.5, 1.5);
        p.drawRoundedRect(QRectF(16.5, 13.5, 4, 7), 1.5, 1.5);
        break;
    }
    case SoundIcon::speakerOff:
        speakerBody(p);
        p.drawLine(QPointF(15.5, 9.5), QPointF(20.5, 14.5));
        p.drawLine(QPointF(20.5, 9.5), QPointF(15.5, 14.5));
        break;
    case SoundIcon::speakerQuiet:
        speakerBody(p);
        // Qt arc angles are sixteenths of a degree, with 0 at three o'clock, so a start of -60
        // degrees and a 120-degree sweep give a wave opening to the right of the cone.
        p.drawArc(QRectF(10, 8, 7, 8), -60 * 16, 120 * 16);
        break;
    case SoundIcon::speakerLoud:
        speakerBody(p);
        p.drawArc(QRectF(10, 8, 7, 8), -60 * 16, 120 * 16);
        // The loud icon adds a second, larger wave around the quiet one.
        p.drawArc(QRectF(9, 4.5, 12, 15), -60 * 16, 120 * 16);
        break;
    case SoundIcon::tune:
        for (int i = 0; i < 3; ++i) {
            // Three slider lines sit at y = 6, 12 and 18, with knobs at x = 8, 15 and 8.
            const qreal y = 6 + i * 6;
            const qreal knob = i == 1 ? 15 : 8;
            p.drawLine(QPointF(3.5, y), QPointF(20.5, y));
            // The knob is filled with the pen colour; save and restore keep that brush from
            // filling the shapes drawn after it.
            p.save();
            p.setBrush(p.pen().color());
            p.drawEllipse(QPointF(knob, y), 2.2, 2.2);
            p.restore();
        }
        break;
    case SoundIcon::chevronRight:
        p.drawPolyline(QPolygonF({QPointF(9, 5.5), QPointF(15.5, 12), QPointF(9, 18.5)}));
        break;
    case SoundIcon::check:
        p.drawPolyline(QPolygonF({QPointF(5, 12.5), QPointF(10, 17.5), QPointF(19.5, 7)}));
        break;
    case SoundIcon::info:
        p.drawEllipse(QRectF(3, 3, 18, 18));
        p.drawLine(QPointF(12, 11), QPointF(12, 16.5));
        // With the round-capped pen, a single point shows as a dot about one pen width across.
        p.drawPoint(QPointF(12, 7.8));
        break;
    case SoundIcon::micOff:
        p.drawRoundedRect(QRectF(9, 3.5, 6, 11), 3, 3);
        // A start of 180 degrees with a 180-degree sweep draws the lower half circle under the
        // capsule.
        p.drawArc(QRectF(5.5, 5, 13, 13), 180 * 16, 180 * 16);
        p.drawLine(QPointF(12, 18), QPointF(12, 21));
        // The diagonal slash is drawn last, so it crosses over the microphone.
        p.drawLine(QPointF(4, 4), QPointF(20, 20));
        break;
    case SoundIcon::close:
        p.drawLine(QPointF(6, 6), QPointF(18, 18));
        p.drawLine(QPointF(18, 6), QPointF(6, 18));
        break;
    case SoundIcon::terminal:
        p.drawRoundedRect(QRectF(3, 4.5, 18, 15), 2, 2);
        p.drawPolyline(QPolygonF({QPointF(7, 9.5), QPointF(10, 12), QPointF(7, 14.5)}));
        p.drawLine(QPointF(12, 15), QPointF(16.5, 15));
        break;
    case SoundIcon::link:
        p.drawPolyline(QPolygonF({QPointF(13, 4.5), QPointF(19.5, 4.5), QPointF(19.5, 11)}));
        p.drawLine(QPointF(19.5, 4.5), QPointF(11, 13));
        p.drawPolyline(QPolygonF({QPointF(16.5, 14), QPointF(16.5, 19.5), QPointF(4.5, 19.5), QPointF(4.5, 7.5),
                                  QPointF(10, 7.5)}));
        break;
    case SoundIcon::copy:
        p.drawRoundedRect(QRectF(8.5, 8.5, 11, 12), 2, 2);
        p.drawPolyline(QPolygonF({QPointF(5.5, 16), QPointF(4.5, 16), QPointF(4.5, 4.5), QPointF(15, 4.5),
                                  QPointF(15, 5.5)}));
        break;
    }
}

} // namespace

QPixmap soundIconPixmap(SoundIcon kind, const QColor &color, int size, qreal devicePixelRatio)
{
    // The lambda captures kind by value and calls paint with it once the canvas is ready.
    return strokedIconPixmap(color, 1.8, size, devicePixelRatio, 0, [kind](QPainter &p) { paint(p, kind); });
}

QIcon soundIcon(SoundIcon kind, const QColor &color, int size)
{
    return QIcon(soundIconPixmap(kind, color, size));
}

} // namespace tw
