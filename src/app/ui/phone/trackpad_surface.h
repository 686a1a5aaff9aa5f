#pragma once

#include "ui/phone/trackpad_painter.h"

#include <QColor>
#include <QElapsedTimer>
#include <QPixmap>
#include <QRegion>
#include <QSet>
#include <QWidget>

class QTimer;
class QVariantAnimation;
class QTouchEvent;

namespace tw {

struct AppSettings;

// The whole-screen touch area of the trackpad: feeds every touch to the
// gesture engine and paints the engine's drawing state. It paints only when
// the engine asks for a repaint (or the system exposes it), at most once per
// display frame, and then only the pixels the touches change: the
// background, grid and edge strip are drawn once into a backdrop that each
// frame copies from.
//
// With a mouse: a left-button drag is one finger, a right-button drag two
// fingers side by side (so it scrolls, and a right click is a two-finger tap).
class TrackpadSurface : public QWidget {
    Q_OBJECT
public:
    static inline const QColor normalBackground{10, 10, 20};
    static inline const QColor dimBackground{0, 0, 0};
    static constexpr int dimFadeMs = 400;
    // Pointer ids of the mouse's stand-in fingers, far from any touch id.
    static constexpr int mouseFinger = 1 << 30;
    static constexpr double mouseFingerGap = 30; // between the right button's two fingers

    TrackpadSurface(GestureEngine &engine, const AppSettings &settings, QWidget *parent = nullptr);

    void setDimmed(bool dimmed);
    bool isDimmed() const { return m_dimmed; }
    QColor backgroundColor() const { return m_background; }
    const TrackpadPainter &currentPainter() const { return m_painter; }
    // Takes a fresh snapshot of the engine for the next paint.
    void rebuildPainter();
    // Frames painted so far (for measurements).
    quint64 framesPainted() const { return m_frames; }
    // A new picture waits for its display frame.
    bool isFramePending() const;
    // The shortest time between two frames: one display refresh.
    int frameIntervalMs() const;

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    // A new snapshot now; its pixels reach the screen with the next frame.
    void requestFrame();
    void presentFrame();
    void ensureBackdrop();
    bool handleTouch(QTouchEvent *event);
    void cancelTouches();
    QList<GestureEngine::PointerEvent> mouseFingers(QPointF at) const;

    GestureEngine &m_engine;
    const AppSettings &m_settings;
    TrackpadPainter m_painter;
    SideScrollBoundaryPainter m_boundary;
    bool m_dimmed = false;
    QColor m_background = normalBackground;
    QVariantAnimation *m_fade;
    QSet<int> m_touches;
    QPixmap m_backdrop;
    QColor m_backdropColour;
    bool m_backdropDimmed = false;
    QRegion m_dirty;
    bool m_dirtyAll = false;
    QTimer *m_frameTimer;
    QElapsedTimer m_sinceFrame;
    quint64 m_frames = 0;
    Qt::MouseButton m_mouseButton = Qt::NoButton;
};

} // namespace tw
