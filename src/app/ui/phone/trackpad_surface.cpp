/*
 * Turns touch points and mouse drags into pointer calls on the gesture engine, and paints
 * snapshots of the engine's state no more than once per display refresh. The engine's
 * repaintRequested signal reaches requestFrame, which takes a new painter snapshot, adds the
 * changed pixels to a dirty region and either presents at once or starts a single-shot precise
 * timer; presentFrame then asks Qt to repaint that region. paintEvent copies the dirty rectangles
 * from a cached backdrop pixmap and draws the touches over it. The backdrop is rebuilt only when
 * its pixel size, device pixel ratio, background colour or dim state changes. Dimming fades the
 * background colour with an animation.
 */
#include "ui/phone/trackpad_surface.h"

#include "models/app_settings.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPointingDevice>
#include <QScreen>
#include <QTimer>
#include <QTouchEvent>
#include <QVariantAnimation>
#include <algorithm>
#include <limits>

namespace tw {

TrackpadSurface::TrackpadSurface(GestureEngine &engine, const AppSettings &settings, QWidget *parent)
    : QWidget(parent)
    , m_engine(engine)
    , m_settings(settings)
    , m_fade(new QVariantAnimation(this))
    , m_frameTimer(new QTimer(this))
{
    setAttribute(Qt::WA_AcceptTouchEvents);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    m_fade->setDuration(dimFadeMs);
    // Each fade step changes m_background, so ensureBackdrop redraws the backdrop on every step of
    // the 400 ms fade.
    connect(m_fade, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        m_background = v.value<QColor>();
        update();
    });
    m_frameTimer->setSingleShot(true);
    m_frameTimer->setTimerType(Qt::PreciseTimer);
    connect(m_frameTimer, &QTimer::timeout, this, &TrackpadSurface::presentFrame);
    connect(&m_engine, &GestureEngine::repaintRequested, this, &TrackpadSurface::requestFrame);
    rebuildPainter();
}

int TrackpadSurface::frameIntervalMs() const
{
    const QScreen *s = screen();
    // A reported rate of 1 Hz or less, or no screen, counts as 60 Hz.
    const double hz = s && s->refreshRate() > 1 ? s->refreshRate() : 60.0;
    // For example, 120 Hz gives int(8.33) = 8 ms, 60 Hz gives 16 ms, and 20 Hz gives 50 ms, which
    // is clamped to 33.
    return std::clamp(int(1000.0 / hz), 4, 33);
}

bool TrackpadSurface::isFramePending() const { return m_frameTimer->isActive(); }

void TrackpadSurface::requestFrame()
{
    // The snapshot is taken at once (a copy of a few dozen points); the
    // pixels wait for the next display frame, so a 120 Hz finger costs one
    // paint per refresh, not one per touch event.
    const TrackpadPainter before = m_painter;
    rebuildPainter();
    // A change to the backdrop, such as the grid or strip, needs a full repaint. Otherwise only
    // the old and new touch marks are dirty, so the marks left by the old snapshot get cleared.
    if (m_painter.changesBackdrop(before))
        m_dirtyAll = true;
    else
        m_dirty += before.touchRegion(size()) + m_painter.touchRegion(size());
    // A frame is already scheduled, and the pixels added above go out with it.
    if (m_frameTimer->isActive())
        return;
    // Before the first frame the timer is invalid, so the elapsed time counts as infinite and the
    // first frame is presented at once. For example, 5 ms after the last frame at a 16 ms
    // interval, the timer waits 11 ms.
    const qint64 since = m_sinceFrame.isValid() ? m_sinceFrame.elapsed() : std::numeric_limits<qint64>::max();
    if (since >= frameIntervalMs())
        presentFrame();
    else
        m_frameTimer->start(int(frameIntervalMs() - since));
}

void TrackpadSurface::presentFrame()
{
    // Restarted before the repaint is scheduled, so the next requestFrame measures from this
    // present.
    m_sinceFrame.start();
    if (m_dirtyAll)
        update();
    else if (!m_dirty.isEmpty())
        update(m_dirty);
    // The region goes to Qt's update queue above, so the next snapshot starts collecting from
    // empty.
    m_dirty = QRegion();
    m_dirtyAll = false;
}

void TrackpadSurface::ensureBackdrop()
{
    const qreal dpr = devicePixelRatioF();
    const QSize pixels = (QSizeF(size()) * dpr).toSize();
    // The cache key covers device pixels and ratio as well as logical size, so moving to a screen
    // with a different ratio rebuilds the pixmap.
    if (m_backdrop.size() == pixels && m_backdrop.devicePixelRatio() == dpr && m_backdropColour == m_background
        && m_backdropDimmed == m_dimmed)
        return;
    m_backdrop = QPixmap(pixels);
    m_backdrop.setDevicePixelRatio(dpr);
    m_backdropColour = m_background;
    m_backdropDimmed = m_dimmed;
    QPainter p(&m_backdrop);
    p.fillRect(QRect(QPoint(), size()), m_background);
    m_painter.paintBackdrop(p, size());
    // The edge strip is left out of the dimmed backdrop.
    if (!m_dimmed)
        m_boundary.paint(p, size());
}

void TrackpadSurface::setDimmed(bool dimmed)
{
    if (m_dimmed == dimmed)
        return;
    m_dimmed = dimmed;
    m_fade->stop();
    m_fade->setStartValue(m_background);
    m_fade->setEndValue(dimmed ? dimBackground : normalBackground);
    m_fade->start();
    rebuildPainter();
    // A full update follows, so any pending partial frame and its dirty region are dropped.
    m_frameTimer->stop();
    m_dirty = QRegion();
    m_dirtyAll = false;
    update();
}

void TrackpadSurface::rebuildPainter()
{
    m_painter = TrackpadPainter::fromEngine(m_engine, !m_dimmed, m_settings.showTrail);
}

void TrackpadSurface::paintEvent(QPaintEvent *event)
{
    ensureBackdrop();
    QPainter p(this);
    // Plain copies from the backdrop: no gradient is filled again per frame.
    const qreal dpr = m_backdrop.devicePixelRatio();
    for (const QRect &r : event->region())
        p.drawPixmap(r, m_backdrop, QRectF(QPointF(r.topLeft()) * dpr, QSizeF(r.size()) * dpr));
    m_painter.paintTouches(p, size());
    ++m_frames;
}

void TrackpadSurface::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_engine.setSurfaceSize(size());
}

bool TrackpadSurface::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
        return handleTouch(static_cast<QTouchEvent *>(event));
    case QEvent::TouchCancel:
        cancelTouches();
        event->accept();
        return true;
    default:
        return QWidget::event(event);
    }
}

bool TrackpadSurface::handleTouch(QTouchEvent *event)
{
    bool landed = false;
    for (const QEventPoint &point : event->points()) {
        const GestureEngine::PointerEvent e{point.id(), point.position()};
        switch (point.state()) {
        case QEventPoint::Pressed:
            // The ids still down are kept so that a cancel can end each one with the engine.
            m_touches.insert(point.id());
            m_engine._onPointerDown(e);
            landed = true;
            break;
        case QEventPoint::Updated:
            m_engine._onPointerMove(e);
            break;
        case QEventPoint::Released:
            m_touches.remove(point.id());
            m_engine._onPointerUp(e);
            break;
        default: // stationary: nothing moved
            break;
        }
    }
    // The engine asks for no repaint when a finger lands; its mark should
    // show under the finger at once, not only once it moves.
    if (landed)
        requestFrame();
    event->accept();
    return true;
}

void TrackpadSurface::cancelTouches()
{
    // The set is swapped out first, so the set is empty again once the cancel calls have run.
    const QSet<int> touches = std::exchange(m_touches, {});
    for (int id : touches)
        m_engine._onPointerCancel({id, {}});
}

// ---- the mouse standing in for fingers ----

namespace {
bool fromTouch(const QMouseEvent *event)
{
    // Mouse events synthesized from a touch carry the touch screen as their device. They are
    // dropped because handleTouch has already fed those points.
    const QPointingDevice *device = event->pointingDevice();
    return device && device->type() == QInputDevice::DeviceType::TouchScreen;
}
} // namespace

QList<GestureEngine::PointerEvent> TrackpadSurface::mouseFingers(QPointF at) const
{
    if (m_mouseButton == Qt::RightButton) {
        const QPointF half(mouseFingerGap / 2, 0);
        // For example, a press at (100,50) gives fingers at (85,50) and (115,50), 30 px apart,
        // with ids mouseFinger+1 and mouseFinger+2.
        return {{mouseFinger + 1, at - half}, {mouseFinger + 2, at + half}};
    }
    return {{mouseFinger, at}};
}

void TrackpadSurface::mousePressEvent(QMouseEvent *event)
{
    // Ignored: synthesized events, a second button pressed while one is held, and any button other
    // than left or right.
    if (fromTouch(event) || m_mouseButton != Qt::NoButton
        || (event->button() != Qt::LeftButton && event->button() != Qt::RightButton)) {
        event->ignore();
        return;
    }
    m_mouseButton = event->button();
    for (const auto &finger : mouseFingers(event->position()))
        m_engine._onPointerDown(finger);
    requestFrame();
    event->accept();
}

void TrackpadSurface::mouseMoveEvent(QMouseEvent *event)
{
    if (fromTouch(event) || m_mouseButton == Qt::NoButton)
        return;
    for (const auto &finger : mouseFingers(event->position()))
        m_engine._onPointerMove(finger);
}

void TrackpadSurface::mouseReleaseEvent(QMouseEvent *event)
{
    if (fromTouch(event) || event->button() != m_mouseButton)
        return;
    for (const auto &finger : mouseFingers(event->position()))
        m_engine._onPointerUp(finger);
    m_mouseButton = Qt::NoButton;
}

} // namespace tw
