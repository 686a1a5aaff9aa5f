/*
 * A splash page that runs an animation from 0 to 1 over logoMs and repaints each frame from that
 * value. It derives an elastic scale and a cubic fade-in from the value, and setProgress can
 * freeze it at a chosen point. After showMs, a clock timer tied to this widget calls _advance,
 * which asks the enclosing Navigator to replace the page. That happens only while this page is the
 * one on show.
 */
#include "ui/phone/splash_screen.h"

#include "core/clock.h"
#include "core/product.h"
#include "ui/phone/connection_screen.h"
#include "ui/widgets/navigator.h"

#include <QEasingCurve>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

namespace tw {

namespace {
const QColor background(15, 15, 26);
const QColor purple(0x6C, 0x63, 0xFF);
const QColor violet(0x9C, 0x59, 0xFF);
const QColor tagline(0x8A, 0x94, 0xB8);
} // namespace

SplashAdScreen::SplashAdScreen(ScreenFactory next, Clock *clock, QWidget *parent)
    : QWidget(parent), m_next(std::move(next)), _logoController(new QVariantAnimation(this)),
      m_logo(product::logoAsset)
{
    setObjectName(QStringLiteral("splashScreen"));
    setAttribute(Qt::WA_OpaquePaintEvent);
    _logoController->setStartValue(0.0);
    _logoController->setEndValue(1.0);
    _logoController->setDuration(logoMs);
    // Each step only triggers a repaint; paintEvent reads the animation's current value itself.
    connect(_logoController, &QVariantAnimation::valueChanged, this, [this] { update(); });
    _logoController->start();

    // The timer belongs to the page: once the page is gone nothing happens.
    (clock ? clock : Clock::system())->singleShot(showMs, this, [this] { _advance(); });
}

SplashAdScreen::~SplashAdScreen() { _logoController->stop(); }

qreal SplashAdScreen::logoScale() const
{
    // OutElastic overshoots past 1 before settling, so the logo swells beyond full size
    // mid-animation. paintEvent clamps only negative values.
    QEasingCurve elastic(QEasingCurve::OutElastic);
    elastic.setAmplitude(1.0);
    elastic.setPeriod(0.4);
    return elastic.valueForProgress(_logoController->currentValue().toDouble());
}

qreal SplashAdScreen::logoOpacity() const
{
    return QEasingCurve(QEasingCurve::InCubic).valueForProgress(_logoController->currentValue().toDouble());
}

// Stops the animation and jumps to t of its length. For example, 0.5 jumps to logoMs / 2.
void SplashAdScreen::setProgress(qreal t)
{
    _logoController->stop();
    _logoController->setCurrentTime(int(t * logoMs));
    update();
}

void SplashAdScreen::_advance()
{
    Navigator *nav = nullptr;
    // Walks up the parent chain to the nearest Navigator.
    for (QWidget *w = parentWidget(); w && !nav; w = w->parentWidget())
        nav = qobject_cast<Navigator *>(w);
    // Only while this page is the one on show.
    if (!nav || nav->current() != this)
        return;
    // Without a factory, the next page is a new ClientSettingsScreen.
    QWidget *next = m_next ? m_next() : new ClientSettingsScreen;
    nav->replace(next, fadeMs);
}

void SplashAdScreen::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.fillRect(rect(), background);

    const qreal opacity = qBound(0.0, logoOpacity(), 1.0);
    const qreal scale = qMax(0.0, logoScale());
    const qreal titleHeight = 36, taglineHeight = 22;
    // The block is 110 + 28 + 36 + 8 + 22 = 204 px tall. Its top is centred, and the tile's centre
    // sits 55 px below that top. For a height of 804, that gives 300 + 55 = 355.
    const qreal blockHeight = 110 + 28 + titleHeight + 8 + taglineHeight;
    const QPointF centre(width() / 2.0, (height() - blockHeight) / 2.0 + 55);

    // The logo tile with its glow, scaled about its centre.
    p.save();
    p.translate(centre);
    p.scale(scale, scale);
    p.setOpacity(opacity);
    const QRectF tile(-55, -55, 110, 110);
    // Rings are drawn from the outside in. i = 8 grows the tile by 34 px with alpha 0.5 × 0.12 ×
    // 1/8 = 0.0075; i = 1 grows it by 7.75 px with alpha 0.06. The more opaque inner rings
    // therefore land on top.
    for (int i = 8; i >= 1; --i) {
        // A soft purple glow: blur 30, spread 4, as stacked translucent rings.
        QColor glow = purple;
        glow.setAlphaF(0.5 * 0.12 * (9 - i) / 8.0);
        const qreal grow = 4 + 30.0 * i / 8.0;
        p.setPen(Qt::NoPen);
        p.setBrush(glow);
        p.drawRoundedRect(tile.adjusted(-grow / 2, -grow / 2, grow / 2, grow / 2), 28 + grow / 2, 28 + grow / 2);
    }
    QLinearGradient gradient(tile.topLeft(), tile.bottomRight());
    gradient.setColorAt(0, purple);
    gradient.setColorAt(1, violet);
    p.setBrush(gradient);
    p.drawRoundedRect(tile, 28, 28);
    if (!m_logo.isNull()) {
        // The logo is drawn 40 px wide, with its height kept to the image's aspect ratio. qMax(1,
        // …) avoids dividing by zero for a zero-width pixmap.
        const QSizeF size(40, 40.0 * m_logo.height() / qMax(1, m_logo.width()));
        p.drawPixmap(QRectF(QPointF(-size.width() / 2, -size.height() / 2), size), m_logo, m_logo.rect());
    }
    p.restore();

    p.setOpacity(opacity);
    QFont title = font();
    title.setPointSizeF(28);
    title.setBold(true);
    p.setFont(title);
    p.setPen(Qt::white);
    // The title starts at the tile's bottom edge (55 px below centre) plus a 28 px gap.
    const qreal titleTop = centre.y() + 55 + 28;
    p.drawText(QRectF(0, titleTop, width(), titleHeight + 8), Qt::AlignHCenter | Qt::AlignTop,
               QStringLiteral("Tarnwick"));
    QFont tag = font();
    tag.setPointSizeF(15);
    p.setFont(tag);
    p.setPen(tagline);
    p.drawText(QRectF(0, titleTop + QFontMetricsF(title).height() + 8, width(), taglineHeight + 8),
               Qt::AlignHCenter | Qt::AlignTop, QStringLiteral("Your phone. Your trackpad."));
}

} // namespace tw
