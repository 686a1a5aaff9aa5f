#include "ui/phone/trackpad_surface.h"

#include "models/app_settings.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPointingDevice>
#include <QTouchEvent>
#include <QVariantAnimation>

namespace tw {

TrackpadSurface::TrackpadSurface(GestureEngine &engine, const AppSettings &settings, QWidget *parent)
    : QWidget(parent)
    , m_engine(engine)
    , m_settings(settings)
    , m_fade(new QVariantAnimation(this))
{
    setAttribute(Qt::WA_AcceptTouchEvents);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    m_fade->setDuration(dimFadeMs);
    connect(m_fade, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        m_background = v.value<QColor>();
        update();
    });
    connect(&m_engine, &GestureEngine::repaintRequested, this, [this] {
        rebuildPainter();
        update();
    });
    rebuildPainter();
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
    update();
}

void TrackpadSurface::rebuildPainter()
{
    m_painter = TrackpadPainter::fromEngine(m_engine, !m_dimmed, m_settings.showTrail);
}

void TrackpadSurface::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const QSizeF size = this->size();
    p.fillRect(rect(), m_background);
    m_painter.paint(p, size);
    if (!m_dimmed)
        m_boundary.paint(p, size);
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
    if (landed) {
        rebuildPainter();
        update();
    }
    event->accept();
    return true;
}

void TrackpadSurface::cancelTouches()
{
    const QSet<int> touches = std::exchange(m_touches, {});
    for (int id : touches)
        m_engine._onPointerCancel({id, {}});
}

// ---- the mouse standing in for fingers ----

namespace {
bool fromTouch(const QMouseEvent *event)
{
    const QPointingDevice *device = event->pointingDevice();
    return device && device->type() == QInputDevice::DeviceType::TouchScreen;
}
} // namespace

QList<GestureEngine::PointerEvent> TrackpadSurface::mouseFingers(QPointF at) const
{
    if (m_mouseButton == Qt::RightButton) {
        const QPointF half(mouseFingerGap / 2, 0);
        return {{mouseFinger + 1, at - half}, {mouseFinger + 2, at + half}};
    }
    return {{mouseFinger, at}};
}

void TrackpadSurface::mousePressEvent(QMouseEvent *event)
{
    if (fromTouch(event) || m_mouseButton != Qt::NoButton
        || (event->button() != Qt::LeftButton && event->button() != Qt::RightButton)) {
        event->ignore();
        return;
    }
    m_mouseButton = event->button();
    for (const auto &finger : mouseFingers(event->position()))
        m_engine._onPointerDown(finger);
    rebuildPainter();
    update();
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
