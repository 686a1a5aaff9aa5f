/*
 * Paints the trackpad screen's controls by hand: vector icons on a 24-unit grid, top-bar buttons,
 * the server-name label, hint chips, the on-screen mouse buttons and the feedback toast. The bar
 * widgets each keep an opacity that paintEvent applies, and at zero they draw nothing while the
 * buttons still take input. TopBarButton adds an optional long press driven by a single-shot
 * timer. HintChip and FeedbackToast size themselves from their fonts' metrics.
 */
#include "ui/phone/trackpad_controls.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

namespace tw {

namespace {

const QColor kCard{0x1C, 0x1C, 0x2E};
const QColor kCyan{0x00, 0xD4, 0xFF};
const QColor kBlue{0x3A, 0x7B, 0xFF};
const QColor kOrange{0xFF, 0x6B, 0x35};
const QColor kOrangeDeep{0xFF, 0x3D, 0x1F};

// Returns white at the given alpha fraction; for example, 0.55 gives an alpha of about 140 out of
// 255.
QColor whiteAt(double opacity)
{
    QColor c(Qt::white);
    c.setAlphaF(float(opacity));
    return c;
}

// Fills the speaker body in grid units, using the current pen colour as the brush. save/restore
// leaves the caller's empty brush in place for the arcs drawn after it.
void speaker(QPainter &p)
{
    QPolygonF body({QPointF(3, 9), QPointF(7, 9), QPointF(12, 4.5), QPointF(12, 19.5), QPointF(7, 15), QPointF(3, 15)});
    p.save();
    p.setBrush(p.pen().color());
    p.drawPolygon(body);
    p.restore();
}

} // namespace

void paintTrackpadIcon(QPainter &p, TrackpadIcon icon, const QRectF &box, const QColor &colour)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // Translating and then scaling maps the 24 × 24 grid onto box. A 17 px box scales by 17/24 ≈
    // 0.71, which also thins the 2-unit pen to about 1.4 px.
    p.translate(box.topLeft());
    p.scale(box.width() / 24.0, box.height() / 24.0);
    QPen pen(colour, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (icon) {
    case TrackpadIcon::back:
        p.drawLine(QPointF(19, 12), QPointF(5, 12));
        p.drawPolyline(QPolygonF({QPointF(11, 6), QPointF(5, 12), QPointF(11, 18)}));
        break;
    case TrackpadIcon::apps:
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        // Draws a three-by-three grid of 4-unit dots on a 6.5-unit pitch, at offsets 3.5, 10 and
        // 16.5, so the last dot ends at 20.5.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                p.drawRoundedRect(QRectF(3.5 + c * 6.5, 3.5 + r * 6.5, 4, 4), 1, 1);
        break;
    case TrackpadIcon::volumeHigh:
        speaker(p);
        // Angles are in sixteenths of a degree; a start of −50° with a 100° sweep gives an arc
        // opening to the right of the speaker.
        p.drawArc(QRectF(9, 8, 8, 8), -50 * 16, 100 * 16);
        p.drawArc(QRectF(7, 4, 16, 16), -50 * 16, 100 * 16);
        break;
    case TrackpadIcon::volumeLow:
        speaker(p);
        p.drawArc(QRectF(9, 8, 8, 8), -50 * 16, 100 * 16);
        break;
    case TrackpadIcon::volumeOff:
        speaker(p);
        p.drawLine(QPointF(15.5, 9), QPointF(21.5, 15));
        p.drawLine(QPointF(21.5, 9), QPointF(15.5, 15));
        break;
    case TrackpadIcon::brightness:
        p.drawEllipse(QPointF(12, 12), 4, 4);
        // Draws eight rays, one every 45°, each running from 7.5 to 9.5 units out from the centre.
        for (int k = 0; k < 8; ++k) {
            p.save();
            p.translate(12, 12);
            p.rotate(45 * k);
            p.drawLine(QPointF(0, -7.5), QPointF(0, -9.5));
            p.restore();
        }
        break;
    case TrackpadIcon::touch: {
        // A fingertip with a tap ring around it.
        p.drawArc(QRectF(5, 1.5, 10, 10), 20 * 16, 140 * 16);
        QPainterPath finger;
        finger.moveTo(8.5, 21);
        finger.lineTo(8.5, 16);
        finger.lineTo(10, 16);
        finger.lineTo(10, 7.5);
        // A start of 180° with a −180° sweep runs clockwise over the top, rounding the fingertip
        // from its left edge to its right.
        finger.arcTo(QRectF(10, 5.5, 3.2, 3.2), 180, -180);
        finger.lineTo(13.2, 12.5);
        finger.lineTo(18, 13.5);
        finger.lineTo(18, 21);
        p.drawPath(finger);
        break;
    }
    case TrackpadIcon::gesture: {
        QPainterPath wave;
        wave.moveTo(3, 15);
        wave.cubicTo(5, 6, 8, 6, 9, 12);
        wave.cubicTo(10, 18, 13, 18, 14, 12);
        wave.cubicTo(15, 6, 18, 6, 21, 10);
        p.drawPath(wave);
        p.setBrush(colour);
        p.drawEllipse(QPointF(19.5, 18.5), 1.6, 1.6);
        break;
    }
    }
    p.restore();
}

// ---- FadingButton ----

void FadingButton::setBarOpacity(qreal opacity)
{
    // Adding 1 to both sides keeps qFuzzyCompare usable near zero, where it treats almost no pair
    // as equal. An unchanged opacity then skips the repaint.
    if (qFuzzyCompare(m_opacity + 1, opacity + 1))
        return;
    m_opacity = opacity;
    update();
}

// ---- TopBarButton ----

TopBarButton::TopBarButton(TrackpadIcon icon, QWidget *parent)
    : FadingButton(parent)
    , m_icon(icon)
    , m_longPress(new QTimer(this))
{
    setFixedSize(side, side);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    // The timer is single-shot, so a held press emits longPressed once.
    m_longPress->setSingleShot(true);
    m_longPress->setInterval(longPressMs);
    connect(m_longPress, &QTimer::timeout, this, [this] {
        m_longPressFired = true;
        emit longPressed();
    });
}

void TopBarButton::setIcon(TrackpadIcon icon)
{
    m_icon = icon;
    update();
}

void TopBarButton::setIconColor(const QColor &colour)
{
    m_colour = colour;
    update();
}

void TopBarButton::mousePressEvent(QMouseEvent *e)
{
    m_longPressFired = false;
    // m_longPressFired is cleared on every press, but only a left-button press with long press
    // enabled starts the timer.
    if (m_longPressEnabled && e->button() == Qt::LeftButton)
        m_longPress->start();
    FadingButton::mousePressEvent(e);
}

void TopBarButton::mouseReleaseEvent(QMouseEvent *e)
{
    // Stopping the timer on every release means a release before 500 ms is an ordinary click.
    m_longPress->stop();
    if (m_longPressFired) {
        // The long press was the action; the release is not also a tap.
        setDown(false);
        m_longPressFired = false;
        e->accept();
        return;
    }
    FadingButton::mouseReleaseEvent(e);
}

void TopBarButton::paintEvent(QPaintEvent *)
{
    // At zero opacity nothing is drawn, yet the button still receives and handles clicks.
    if (m_opacity <= 0)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(m_opacity);
    p.setPen(QPen(whiteAt(0.08), 1));
    // The down state raises the fill from 7 % to 14 % white.
    p.setBrush(isDown() ? whiteAt(0.14) : whiteAt(0.07));
    // The half-pixel inset puts the 1 px border on whole pixels so it stays sharp.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 11, 11);
    const QColor colour = m_colour.isValid() ? m_colour : whiteAt(0.55);
    const double s = 17;
    // Centres the icon; in the 38 px button, the 17 px box starts at (38 − 17) / 2 = 10.5.
    paintTrackpadIcon(p, m_icon, QRectF((width() - s) / 2, (height() - s) / 2, s, s), colour);
}

// ---- FadingLabel ----

FadingLabel::FadingLabel(QWidget *parent) : QWidget(parent)
{
    // Mouse events pass through the label to whatever lies beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont f = font();
    f.setPixelSize(15);
    f.setWeight(QFont::DemiBold);
    setFont(f);
}

void FadingLabel::setText(const QString &text)
{
    m_text = text;
    update();
}

void FadingLabel::setBarOpacity(qreal opacity)
{
    m_opacity = opacity;
    update();
}

void FadingLabel::paintEvent(QPaintEvent *)
{
    if (m_opacity <= 0)
        return;
    QPainter p(this);
    p.setOpacity(m_opacity);
    p.setPen(whiteAt(0.9));
    // Elides from the right to the widget's width, so a long name ends in an ellipsis on a single
    // line.
    const QString shown = fontMetrics().elidedText(m_text, Qt::ElideRight, width());
    p.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, shown);
}

// ---- HintChip ----

HintChip::HintChip(const QString &label, const QString &description, QWidget *parent)
    : QWidget(parent)
    , m_label(label)
    , m_description(description)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

QFont HintChip::labelFont() const
{
    QFont f = font();
    // Both fonts are 10 px times the scale, rounded, with a floor of 6. A scale of 0.8 gives 8 px,
    // while 0.5 gives 5, which the floor raises to 6.
    f.setPixelSize(std::max(6, int(std::lround(10 * m_scale))));
    f.setBold(true);
    return f;
}

QFont HintChip::descriptionFont() const
{
    QFont f = font();
    f.setPixelSize(std::max(6, int(std::lround(10 * m_scale))));
    return f;
}

void HintChip::setTextScale(qreal scale)
{
    m_scale = scale;
    // updateGeometry tells the layout that the size hint changed with the font size.
    updateGeometry();
    update();
}

QSize HintChip::sizeHint() const
{
    // The width adds the label with its two trailing spaces, the description and 16 px of padding.
    // The height is the label font's line height plus 10.
    const double w = QFontMetricsF(labelFont()).horizontalAdvance(m_label + QStringLiteral("  "))
                     + QFontMetricsF(descriptionFont()).horizontalAdvance(m_description);
    const double h = QFontMetricsF(labelFont()).height();
    return {int(std::ceil(w)) + 16, int(std::ceil(h)) + 10};
}

void HintChip::setBarOpacity(qreal opacity)
{
    m_opacity = opacity;
    update();
}

void HintChip::paintEvent(QPaintEvent *)
{
    if (m_opacity <= 0)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(m_opacity);
    p.setPen(QPen(whiteAt(0.12), 1));
    p.setBrush(whiteAt(0.06));
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // A corner radius of half the height rounds the ends fully into a pill.
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    const QString label = m_label + QStringLiteral("  ");
    const double labelWidth = QFontMetricsF(labelFont()).horizontalAdvance(label);
    const double total = labelWidth + QFontMetricsF(descriptionFont()).horizontalAdvance(m_description);
    // The label and the description are centred together as one run; the label's rect gets one
    // spare pixel beyond its measured width.
    const double x = (width() - total) / 2;
    p.setFont(labelFont());
    p.setPen(whiteAt(0.9));
    p.drawText(QRectF(x, 0, labelWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, label);
    p.setFont(descriptionFont());
    p.setPen(whiteAt(0.55));
    p.drawText(QRectF(x + labelWidth, 0, width() - x - labelWidth, height()), Qt::AlignVCenter | Qt::AlignLeft,
               m_description);
}

// ---- MouseBarButton ----

MouseBarButton::MouseBarButton(Kind kind, QWidget *parent)
    : FadingButton(parent)
    , m_kind(kind)
{
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    // The wheel kind gets no text, because paintEvent draws its dashes and dots instead.
    if (kind == Kind::left)
        setText(QStringLiteral("Left"));
    else if (kind == Kind::right)
        setText(QStringLiteral("Right"));
}

void MouseBarButton::paintEvent(QPaintEvent *)
{
    if (m_opacity <= 0)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(m_opacity);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QLinearGradient fill(r.topLeft(), r.bottomLeft());
    // When down, the gradient brightens to 150 % at the top and 120 % at the bottom. When up, it
    // runs from 125 % at the top to the plain card colour at the bottom.
    fill.setColorAt(0, isDown() ? kCard.lighter(150) : kCard.lighter(125));
    fill.setColorAt(1, isDown() ? kCard.lighter(120) : kCard);
    p.setBrush(fill);
    p.setPen(QPen(whiteAt(0.10), 1));
    p.drawRoundedRect(r, 16, 16);

    if (m_kind == Kind::wheel) {
        // Two dashes with three dots between them.
        const double cx = width() / 2.0;
        const double cy = height() / 2.0;
        p.setPen(QPen(whiteAt(0.5), 2, Qt::SolidLine, Qt::RoundCap));
        // The dashes sit 22 px above and below the centre, and the three dots are spaced 9 px
        // apart.
        p.drawLine(QPointF(cx - 5, cy - 22), QPointF(cx + 5, cy - 22));
        p.drawLine(QPointF(cx - 5, cy + 22), QPointF(cx + 5, cy + 22));
        p.setPen(Qt::NoPen);
        p.setBrush(whiteAt(0.5));
        for (int k = -1; k <= 1; ++k)
            p.drawEllipse(QPointF(cx, cy + k * 9), 2, 2);
        return;
    }
    QFont f = font();
    f.setPixelSize(14);
    f.setWeight(QFont::DemiBold);
    p.setFont(f);
    const double iconSize = 22;
    const double textWidth = QFontMetricsF(f).horizontalAdvance(text());
    // The icon, an 8 px gap and the text are centred as one group. The left kind uses the touch
    // icon and the right kind uses the gesture icon.
    const double total = iconSize + 8 + textWidth;
    const double x = (width() - total) / 2;
    const double cy = height() / 2.0;
    paintTrackpadIcon(p, m_kind == Kind::left ? TrackpadIcon::touch : TrackpadIcon::gesture,
                      QRectF(x, cy - iconSize / 2, iconSize, iconSize), whiteAt(0.75));
    p.setPen(whiteAt(0.85));
    p.drawText(QRectF(x + iconSize + 8, 0, textWidth + 2, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

// ---- FeedbackToast ----

FeedbackToast::FeedbackToast(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont f = font();
    f.setPixelSize(15);
    f.setWeight(QFont::DemiBold);
    setFont(f);
}

void FeedbackToast::setText(const QString &text)
{
    m_text = text;
    // The toast's size follows its text, so a position computed before setText no longer fits
    // afterwards.
    resize(sizeHint());
    update();
}

void FeedbackToast::setOrange(bool orange)
{
    if (m_orange == orange)
        return;
    m_orange = orange;
    update();
}

void FeedbackToast::setFade(qreal opacity)
{
    m_fade = opacity;
    update();
}

QSize FeedbackToast::sizeHint() const
{
    const QFontMetricsF fm(font());
    // Adds 24 px of padding on each side of the text, and 11 px above and below the font's line
    // height.
    return {int(std::ceil(fm.horizontalAdvance(m_text))) + 48, int(std::ceil(fm.height())) + 22};
}

void FeedbackToast::paintEvent(QPaintEvent *)
{
    // The fade starts at 0, so a new toast stays invisible until faded in; empty text also draws
    // nothing.
    if (m_fade <= 0 || m_text.isEmpty())
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(m_fade);
    const QRectF r = rect();
    QLinearGradient g(r.topLeft(), r.bottomRight());
    // Orange swaps the cyan-to-blue gradient for the orange-to-deep-orange one.
    g.setColorAt(0, m_orange ? kOrange : kCyan);
    g.setColorAt(1, m_orange ? kOrangeDeep : kBlue);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    // A corner radius of half the height gives the toast round pill ends.
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    p.setPen(Qt::white);
    p.drawText(r, Qt::AlignCenter, m_text);
}

} // namespace tw
