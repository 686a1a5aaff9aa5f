#include "ui/phone/trackpad_painter.h"

#include "core/clock.h"

#include <QHash>
#include <QImage>
#include <QLinearGradient>
#include <QPaintDevice>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QtMath>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace tw {

namespace {

constexpr double kPi = 3.14159;

QColor withAlpha(QColor c, int alpha)
{
    c.setAlpha(std::clamp(alpha, 0, 255));
    return c;
}

QColor withOpacity(QColor c, double opacity)
{
    c.setAlphaF(float(std::clamp(opacity, 0.0, 1.0)));
    return c;
}

// Three box passes approximate a Gaussian of standard deviation sigma.
std::array<int, 3> boxRadii(double sigma)
{
    constexpr int n = 3;
    const double wIdeal = std::sqrt(12.0 * sigma * sigma / n + 1.0);
    int wl = int(std::floor(wIdeal));
    if (wl % 2 == 0)
        --wl;
    const int wu = wl + 2;
    const int m = int(std::lround((12.0 * sigma * sigma - n * wl * wl - 4.0 * n * wl - 3.0 * n) / (-4.0 * wl - 4.0)));
    std::array<int, 3> radii{};
    for (int i = 0; i < n; ++i)
        radii[i] = ((i < m ? wl : wu) - 1) / 2;
    return radii;
}

// One box pass over `count` pixels spaced `stride` bytes apart, over the
// bytes [first, first + channels) of each pixel, transparent beyond both ends
// (the layers carry a margin for that).
void boxLine(uchar *line, int count, int stride, int radius, int first, int channels, std::vector<int> &scratch)
{
    if (radius <= 0 || count <= 0)
        return;
    scratch.resize(size_t(count) * channels);
    for (int i = 0; i < count; ++i)
        for (int c = 0; c < channels; ++c)
            scratch[size_t(i) * channels + c] = line[size_t(i) * stride + first + c];
    const int window = 2 * radius + 1;
    for (int c = 0; c < channels; ++c) {
        int sum = 0;
        for (int i = 0; i <= radius && i < count; ++i)
            sum += scratch[size_t(i) * channels + c];
        for (int i = 0; i < count; ++i) {
            line[size_t(i) * stride + first + c] = uchar((sum + window / 2) / window);
            const int in = i + radius + 1;
            const int out = i - radius;
            if (in < count)
                sum += scratch[size_t(in) * channels + c];
            if (out >= 0)
                sum -= scratch[size_t(out) * channels + c];
        }
    }
}

// In ARGB32 the alpha is the fourth byte of a pixel on little-endian machines.
constexpr int kAlphaByte = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? 3 : 0;

// colour: when valid, the layer holds only that colour, so only its alpha is
// blurred and the colour channels are rebuilt from it afterwards.
void gaussianBlur(QImage &img, double sigma, const QColor &colour)
{
    if (sigma <= 0)
        return;
    std::vector<int> scratch;
    const int w = img.width();
    const int h = img.height();
    const int bpl = int(img.bytesPerLine());
    uchar *bits = img.bits();
    const bool alphaOnly = colour.isValid();
    const int first = alphaOnly ? kAlphaByte : 0;
    const int channels = alphaOnly ? 1 : 4;
    for (int r : boxRadii(sigma)) {
        for (int y = 0; y < h; ++y)
            boxLine(bits + size_t(y) * bpl, w, 4, r, first, channels, scratch);
        for (int x = 0; x < w; ++x)
            boxLine(bits + size_t(x) * 4, h, bpl, r, first, channels, scratch);
    }
    if (!alphaOnly)
        return;
    const int cr = colour.red(), cg = colour.green(), cb = colour.blue();
    for (int y = 0; y < h; ++y) {
        auto *row = reinterpret_cast<QRgb *>(bits + size_t(y) * bpl);
        for (int x = 0; x < w; ++x) {
            const int a = qAlpha(row[x]);
            row[x] = qRgba((cr * a + 127) / 255, (cg * a + 127) / 255, (cb * a + 127) / 255, a);
        }
    }
}

// Draws what `draw` paints (in surface coordinates) through a Gaussian blur
// mask of deviation sigma. The layer covers `box` (width × height) in its own
// frame, placed on the surface by layerToSurface; the blur is rotation
// invariant, so a band can be blurred in a frame aligned with it and stay
// small. A blurred layer has no fine detail, so it is built at half the
// device resolution and scaled up. singleColour: see gaussianBlur.
template <typename Draw>
void drawBlurred(QPainter &p, const QSizeF &box, const QTransform &layerToSurface, double sigma, Draw draw,
                 const QColor &singleColour = QColor())
{
    const double dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
    const double scale = dpr * (sigma * dpr >= 1.5 ? 0.5 : 1.0);
    const double margin = std::ceil(3 * sigma);
    const QSize px(int(std::ceil((box.width() + 2 * margin) * scale)), int(std::ceil((box.height() + 2 * margin) * scale)));
    if (px.isEmpty() || px.width() > 8192 || px.height() > 8192)
        return;
    QImage layer(px, QImage::Format_ARGB32_Premultiplied);
    layer.fill(Qt::transparent);
    const QTransform toLayer = layerToSurface.inverted() * QTransform::fromTranslate(margin, margin)
                               * QTransform::fromScale(scale, scale);
    {
        QPainter lp(&layer);
        lp.setRenderHint(QPainter::Antialiasing);
        lp.setTransform(toLayer);
        draw(lp);
    }
    gaussianBlur(layer, sigma * scale, singleColour);
    p.save();
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setTransform(layerToSurface, true);
    p.drawImage(QRectF(-margin, -margin, px.width() / scale, px.height() / scale), layer);
    p.restore();
}

void drawHexagon(QPainter &p, QPointF centre, const QColor &colour, double opacity, double r)
{
    QPainterPath path;
    for (int k = 0; k < 6; ++k) {
        const double a = (60.0 * k - 30.0) * kPi / 180.0;
        const QPointF corner(centre.x() + r * std::cos(a), centre.y() + r * std::sin(a));
        if (k == 0)
            path.moveTo(corner);
        else
            path.lineTo(corner);
    }
    path.closeSubpath();
    // The gradient's radius is 0.8 of the 2r square's side.
    QRadialGradient gradient(centre, 0.8 * 2 * r);
    gradient.setColorAt(0, withOpacity(colour, opacity));
    gradient.setColorAt(1, withOpacity(colour, 0.3));
    p.setPen(Qt::NoPen);
    p.setBrush(gradient);
    p.drawPath(path);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(withOpacity(TrackpadPainter::paleCyan, 0.4), 1));
    p.drawPath(path);
}

QColor lerp(const QColor &a, const QColor &b, double t)
{
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t), float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t));
}

// One trail hexagon, drawn once and kept: its colour follows its place in the
// trail (t) and its opacity and size its age (c), both in small steps, so a
// frame blits a few dozen small images instead of filling as many gradient
// paths. At most a few thousand sprites of a few KiB each.
const QImage &hexagonSprite(double t, double c, double dpr)
{
    constexpr int tSteps = 32;
    constexpr int cSteps = 96; // of the whole 0..1 fade; a 600 ms trail uses a third
    const int ti = int(std::lround(std::clamp(t, 0.0, 1.0) * tSteps));
    const int ci = int(std::lround(std::clamp(c, 0.0, 1.0) * cSteps));
    const int di = int(std::lround(dpr * 4));
    const quint32 key = quint32(ti) | quint32(ci) << 8 | quint32(di) << 16;
    static QHash<quint32, QImage> cache;
    if (auto it = cache.constFind(key); it != cache.cend())
        return *it;
    if (cache.size() > 8192)
        cache.clear();
    const double qc = double(ci) / cSteps;
    const double opacity = std::clamp(1.0 - 1.1 * qc, 0.0, 0.85);
    const double r = 14.0 * std::clamp(1.0 - 0.6 * qc, 0.4, 1.0);
    const int side = int(std::ceil((2 * r + 4) * dpr));
    QImage sprite(side, side, QImage::Format_ARGB32_Premultiplied);
    sprite.setDevicePixelRatio(dpr);
    sprite.fill(Qt::transparent);
    {
        QPainter sp(&sprite);
        sp.setRenderHint(QPainter::Antialiasing);
        drawHexagon(sp, QPointF(side, side) / (2 * dpr), lerp(TrackpadPainter::pink, TrackpadPainter::cyan, double(ti) / tSteps),
                    opacity, r);
    }
    return *cache.insert(key, sprite);
}

} // namespace

TrackpadPainter TrackpadPainter::fromEngine(const GestureEngine &engine, bool showGrid, bool showTrail)
{
    Input in;
    in.showGrid = showGrid;
    if (showTrail)
        in.trail = engine.trail();
    in.pointers = engine.pointers();
    in.dragLocked = engine.isDragLocked();
    in.ribbonHistory = engine.ribbonHistory();
    in.edgeScrollActive = engine.edgeScrollActive();
    in.now = engine.clock()->monotonicMs();
    return TrackpadPainter(std::move(in));
}

double TrackpadPainter::ribbonWidth(double distance)
{
    return std::clamp(30.0 - std::clamp(distance / 10.0, 5.0, 20.0), 8.0, 25.0);
}

void TrackpadPainter::paint(QPainter &p, QSizeF size) const
{
    paintBackdrop(p, size);
    paintTouches(p, size);
}

void TrackpadPainter::paintBackdrop(QPainter &p, QSizeF size) const
{
    if (m_in.showGrid)
        paintGrid(p, size);
}

namespace {
// The sampled trail points the painter draws: every second one and the last.
template <typename List>
List trailSamples(const List &trail)
{
    List samples;
    for (qsizetype i = 0; i < trail.size(); i += 2)
        samples.append(trail[i]);
    if (trail.size() % 2 == 0 && !trail.isEmpty())
        samples.append(trail.last());
    return samples;
}

QRect around(QRectF r, double pad) { return r.normalized().adjusted(-pad, -pad, pad, pad).toAlignedRect(); }
} // namespace

QRegion TrackpadPainter::touchRegion(QSizeF size) const
{
    QRegion region;
    if (m_in.dragLocked) {
        // The frame's stroke: 3 px wide, 4 px inside every edge.
        const int W = int(std::ceil(size.width()));
        const int H = int(std::ceil(size.height()));
        constexpr int band = 8;
        region += QRect(0, 0, W, band);
        region += QRect(0, H - band, W, band);
        region += QRect(0, 0, band, H);
        region += QRect(W - band, 0, band, H);
        // The rounded corners (radius 12) curve further in.
        constexpr int corner = 4 + 12 + 2;
        region += QRect(0, 0, corner, corner);
        region += QRect(W - corner, 0, corner, corner);
        region += QRect(0, H - corner, corner, corner);
        region += QRect(W - corner, H - corner, corner, corner);
    }
    if (!m_in.trail.isEmpty() && m_in.pointers.size() < 2) {
        // Hexagons of radius up to 14, an outline and anti-aliasing beyond.
        constexpr double pad = 16;
        const auto samples = trailSamples(m_in.trail);
        region += around(QRectF(samples.first().position, QSizeF(0, 0)), pad);
        for (qsizetype i = 1; i < samples.size(); ++i)
            region += around(QRectF(samples[i - 1].position, samples[i].position), pad);
    }
    if (m_in.ribbonHistory.size() >= 2) {
        QRectF bounds;
        for (const auto &pair : m_in.ribbonHistory)
            bounds |= QRectF(pair.first, pair.second).normalized();
        region += around(bounds, 1 + 3 * 2.0 + 2); // blur by 2
    }
    if (m_in.pointers.size() == 2)
        region += around(QRectF(m_in.pointers[0].position, m_in.pointers[1].position), 12 + 3 * 4.0 + 2);
    if (!m_in.edgeScrollActive)
        for (const auto &finger : m_in.pointers)
            region += around(QRectF(finger.position, QSizeF(0, 0)), 28 + 2);
    return region;
}

void TrackpadPainter::paintTouches(QPainter &p, QSizeF size) const
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    if (m_in.dragLocked)
        paintDragLockFrame(p, size);
    if (!m_in.trail.isEmpty() && m_in.pointers.size() < 2)
        paintTrail(p);
    paintRibbonHistory(p);
    if (m_in.pointers.size() == 2)
        paintLiveRibbon(p);
    if (!m_in.edgeScrollActive)
        paintFingerMarks(p);
    p.restore();
}

void TrackpadPainter::paintGrid(QPainter &p, QSizeF size) const
{
    // Whole-pixel columns and rows: crisp at every width.
    const QColor c = withOpacity(purple, 0.04);
    for (double x = 0; x < size.width(); x += gridSpacing)
        p.fillRect(QRectF(x, 0, 1, size.height()), c);
    for (double y = 0; y < size.height(); y += gridSpacing)
        p.fillRect(QRectF(0, y, size.width(), 1), c);
}

void TrackpadPainter::paintDragLockFrame(QPainter &p, QSizeF size) const
{
    p.setPen(QPen(withOpacity(orange, 0.4), 3));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(4, 4, size.width() - 8, size.height() - 8), 12, 12);
}

void TrackpadPainter::paintTrail(QPainter &p) const
{
    const QList<GestureEngine::TrailPoint> samples = trailSamples(m_in.trail);

    auto age = [this](const GestureEngine::TrailPoint &pt) { return double(m_in.now - pt.time); };

    p.setBrush(Qt::NoBrush);
    for (qsizetype i = 1; i < samples.size(); ++i) {
        const double opacity = std::clamp(1.0 - age(samples[i]) / trailFadeMs, 0.0, 0.6);
        QPen pen(withOpacity(cyan, opacity), 4);
        pen.setCapStyle(Qt::FlatCap);
        p.setPen(pen);
        p.drawLine(samples[i - 1].position, samples[i].position);
    }

    const qsizetype n = samples.size();
    const double dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
    for (qsizetype i = 0; i < n; ++i) {
        const double c = age(samples[i]) / trailFadeMs;
        const double t = n > 1 ? std::clamp(double(i) / double(n - 1), 0.0, 1.0) : 1.0;
        const QImage &sprite = hexagonSprite(t, c, dpr);
        const QPointF corner = samples[i].position - QPointF(sprite.width(), sprite.height()) / (2 * dpr);
        p.drawImage(QPointF(std::round(corner.x() * dpr) / dpr, std::round(corner.y() * dpr) / dpr), sprite);
    }
}

void TrackpadPainter::paintRibbonHistory(QPainter &p) const
{
    const auto &h = m_in.ribbonHistory;
    const qsizetype n = h.size();
    if (n < 2)
        return;
    // Every segment has the same blur, so they share one layer.
    QRectF bounds;
    for (const auto &pair : h)
        bounds |= QRectF(pair.first, pair.second).normalized().adjusted(-1, -1, 1, 1);
    drawBlurred(p, bounds.size(), QTransform::fromTranslate(bounds.left(), bounds.top()), 2.0, [&](QPainter &lp) {
        lp.setPen(Qt::NoPen);
        for (qsizetype i = 0; i + 1 < n; ++i) {
            const auto &a = h[i];
            const auto &b = h[i + 1];
            QPainterPath quad;
            quad.moveTo(a.first);
            quad.lineTo(a.second);
            quad.lineTo(b.second);
            quad.lineTo(b.first);
            quad.closeSubpath();
            lp.setBrush(withAlpha(cyan, int(std::lround((1.0 - double(i) / double(n)) * 0.3 * 255))));
            lp.drawPath(quad);
        }
    }, cyan);
}

void TrackpadPainter::paintLiveRibbon(QPainter &p) const
{
    const QPointF P = m_in.pointers[0].position;
    const QPointF Q = m_in.pointers[1].position;
    const double along = std::atan2(Q.y() - P.y(), Q.x() - P.x());
    const double angle = along + 1.570795;
    const double d = QLineF(P, Q).length();
    const double w = ribbonWidth(d);
    const QPointF n = QPointF(std::cos(angle), std::sin(angle)) * (w / 2);

    // A frame with P at its origin and Q on its x axis: the blurred layers
    // then only cover the band itself, not the square around it.
    auto frame = [&](double halfHeight) {
        QTransform t = QTransform::fromTranslate(P.x(), P.y());
        t.rotateRadians(along);
        t.translate(0, -halfHeight);
        return t;
    };

    QPainterPath band;
    band.moveTo(P + n);
    band.lineTo(P - n);
    band.lineTo(Q - n);
    band.lineTo(Q + n);
    band.closeSubpath();
    QRectF span = QRectF(P, Q).normalized();
    QLinearGradient gradient(QPointF(span.left(), span.center().y()),
                             QPointF(std::max(span.right(), span.left() + 1), span.center().y()));
    gradient.setColorAt(0, withOpacity(cyan, 0.7));
    gradient.setColorAt(0.6, withOpacity(purple, 0.5));
    gradient.setColorAt(1, withOpacity(orange, 0.4));
    drawBlurred(p, QSizeF(d, w), frame(w / 2), 3.0, [&](QPainter &lp) {
        lp.setPen(Qt::NoPen);
        lp.setBrush(gradient);
        lp.drawPath(band);
    });

    drawBlurred(p, QSizeF(d, 3), frame(1.5), 2.0, [&](QPainter &lp) {
        lp.setPen(QPen(withOpacity(paleCyan, 0.6), 3, Qt::SolidLine, Qt::FlatCap));
        lp.drawLine(P, Q);
    }, paleCyan);

    for (const QPointF &c : {P, Q}) {
        drawBlurred(p, QSizeF(24, 24), QTransform::fromTranslate(c.x() - 12, c.y() - 12), 4.0, [&](QPainter &lp) {
            lp.setPen(Qt::NoPen);
            lp.setBrush(withAlpha(cyan, 77));
            lp.drawEllipse(c, 12, 12);
        }, cyan);
    }
}

void TrackpadPainter::paintFingerMarks(QPainter &p) const
{
    const QColor mark = m_in.dragLocked ? orange : purple;
    p.setPen(Qt::NoPen);
    for (const auto &finger : m_in.pointers) {
        const QPointF c = finger.position;
        p.setBrush(withAlpha(mark, 46));
        p.drawEllipse(c, 28, 28);
        p.setBrush(withAlpha(mark, 217));
        p.drawEllipse(c, 9, 9);
        p.setBrush(withAlpha(Qt::white, 230));
        p.drawEllipse(c, 3.5, 3.5);
    }
}

void SideScrollBoundaryPainter::paint(QPainter &p, QSizeF size) const
{
    const double W = size.width();
    const double H = size.height();
    if (H - 170 <= 80)
        return;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(withOpacity(TrackpadPainter::purple, 0.15), 1.5));
    p.drawLine(QPointF(W - m_strip, 80), QPointF(W - m_strip, H - 170));
    QLinearGradient glow(QPointF(0, 80), QPointF(0, H - 170));
    glow.setColorAt(0, withOpacity(TrackpadPainter::purple, 0));
    glow.setColorAt(0.2, withOpacity(TrackpadPainter::purple, 0.08));
    glow.setColorAt(0.5, withOpacity(TrackpadPainter::purple, 0.15));
    glow.setColorAt(0.8, withOpacity(TrackpadPainter::purple, 0.08));
    glow.setColorAt(1, withOpacity(TrackpadPainter::purple, 0));
    p.fillRect(QRectF(W - m_strip - 10, 80, 20, H - 250), glow);
    p.restore();
}

} // namespace tw
