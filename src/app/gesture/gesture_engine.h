#pragma once

#include <QList>
#include <QObject>
#include <QPair>
#include <QPointF>
#include <QSizeF>
#include <QString>
#include <optional>

namespace tw {

class Clock;
class Timer;
class InputSender;
struct AppSettings;

// Turns the trackpad surface's raw touch stream into pointer motion, clicks,
// drag lock, scrolling and zoom, and keeps the drawing state the painter reads.
// UI-free: the screen feeds it pointer events and shows its feedback texts.
// Its timers come from the injected clock, and every timer's work is also a
// plain public method.
class GestureEngine : public QObject {
    Q_OBJECT
public:
    enum class TapState { idle, pendingTap, secondDown, dragLocked };

    struct PointerEvent {
        int pointer = 0;
        QPointF position;   // relative to the surface's top-left corner
    };
    struct Finger {
        int pointer = 0;
        QPointF position;
    };
    struct TrailPoint {
        QPointF position;
        qint64 time = 0;    // the engine clock's monotonicMs()
    };
    using RibbonPair = QPair<QPointF, QPointF>;

    static constexpr double edgeStripWidth = 40;
    static constexpr double dragStartDistance = 10;
    static constexpr qint64 tapDurationMs = 200;
    static constexpr int doubleTapWindowMs = 260;
    static constexpr qint64 doubleClickHoldMs = 150;
    static constexpr int moveDrainPeriodMs = 16;
    static constexpr int scrollFlushPeriodMs = 33;
    static constexpr qint64 trailAgeMs = 600;
    static constexpr int ribbonLength = 10;
    static constexpr int scrollHistoryLength = 6;
    // Two-finger motion older than this at the lift does not count towards
    // the fling: the fingers had come to rest.
    static constexpr qint64 flingRestMs = 100;

    // settings are read at every use; sender and settings must outlive the engine.
    GestureEngine(InputSender &sender, const AppSettings &settings, QSizeF surfaceSize,
                  Clock *clock = nullptr, QObject *parent = nullptr);
    ~GestureEngine() override;

    void setSurfaceSize(QSizeF size) { m_surfaceSize = size; }
    QSizeF surfaceSize() const { return m_surfaceSize; }

    // While a tool panel is open the surface is ignored.
    void setToolOpen(bool open) { m_toolOpen = open; }
    bool isToolOpen() const { return m_toolOpen; }

    void _onPointerDown(const PointerEvent &event);
    void _onPointerMove(const PointerEvent &event);
    void _onPointerUp(const PointerEvent &event);
    void _onPointerCancel(const PointerEvent &event);

    // Sends a click ("right", "middle", anything else is "left") with its feedback;
    // the screen's on-screen buttons use it too.
    void _fireClick(const QString &button);

    // Timer work, called by the engine's own timers.
    void moveDrainTick();
    void scrollFlushTick();
    void onPendingTapTimeout();

    // The scroll flush is enabled for the whole life of the screen, on a 33 ms
    // grid; its timer is armed only for the ticks that follow a finger step,
    // so an idle trackpad wakes nobody.
    void startScrollFlush();
    void stopScrollFlush();
    bool isScrollFlushRunning() const; // the timer is armed now
    bool isMoveDrainRunning() const;
    bool isPendingTapArmed() const;

    // Leaving the screen: the pending single click is sent at once (no feedback)
    // and a held drag-lock button is released.
    void releaseForLeave();
    // Closing the screen: every timer stops, nothing more is sent.
    void shutdown();

    // Drawing state.
    TapState tapState() const { return m_tapState; }
    bool isDragLocked() const { return m_tapState == TapState::dragLocked; }
    bool edgeScrollActive() const { return m_edgeScrollActive; }
    const QList<Finger> &pointers() const { return m_pointers; }
    const QList<TrailPoint> &trail() const { return m_trail; }
    const QList<RibbonPair> &ribbonHistory() const { return m_ribbonHistory; }
    int repaintCounter() const { return m_repaintCounter; }
    Clock *clock() const { return m_clock; }

    static QString tapStateName(TapState state);

signals:
    void feedback(const QString &text);
    void repaintRequested(int counter);

private:
    void _resetGesture();
    void _engageDragLock();
    void _startMoveDrain();
    void _stopMoveDrain();
    void armScrollFlush();

    void log(const QString &message) const;
    void requestRepaint();
    void showFeedback(const QString &text);
    qint64 now() const;
    int fingerIndex(int pointer) const;
    // Applies the sign rule and the scroll scale to finger travel.
    QPair<double, double> scrollValue(double x, double y) const;

    InputSender &m_sender;
    const AppSettings &m_settings;
    QSizeF m_surfaceSize;
    Clock *m_clock;
    Timer *m_moveDrain;
    Timer *m_scrollFlush;
    Timer *m_pendingTap;
    bool m_scrollFlushEnabled = false;
    qint64 m_scrollFlushEpoch = 0;
    bool m_toolOpen = false;

    QList<Finger> m_pointers;
    TapState m_tapState = TapState::idle;
    std::optional<QPointF> m_gestureStartPos;
    std::optional<qint64> m_gestureStartTime;
    bool _didDrag = false;
    int _peakFingers = 0;
    std::optional<qint64> m_firstTapUpTime;
    std::optional<qint64> m_secondDownTime;
    std::optional<double> m_pinchLastDistance;
    double m_pinchAccumulator = 0;
    double m_scrollAccX = 0;
    double m_scrollAccY = 0;
    QList<double> m_scrollHistoryX;
    QList<double> m_scrollHistoryY;
    QList<qint64> m_scrollHistoryTime;  // when each history entry was taken
    double m_pendingMoveX = 0;
    double m_pendingMoveY = 0;
    bool m_edgeScrollActive = false;
    double m_edgeLastY = 0;
    QList<TrailPoint> m_trail;
    QList<RibbonPair> m_ribbonHistory;
    int m_repaintCounter = 0;
};

} // namespace tw
