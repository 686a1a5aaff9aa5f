#pragma once

#include "protocol/input_protocol.h"
#include "platform/injection/input_injector.h"

#include <QHash>
#include <QObject>
#include <QStringList>
#include <memory>
#include <optional>

namespace tw {

class Clock;
class Timer;

// Turns decoded input events into synthetic pointer and key input through an
// InputInjector. Posts absolute positions from a tracked pointer position,
// which is read from the system again whenever a new touch sequence starts.
// Scroll amounts are turned into wheel clicks, fractions carried.
class MouseController : public QObject {
    Q_OBJECT
public:
    // Process-wide; picks the backend at first use.
    static MouseController &instance();
    // releaseHeld() on the process-wide controller, if it exists (never
    // creates it: nothing can be held before the first event).
    static void releaseHeldInput();

    // injector may be null (no backend: every operation is inert).
    explicit MouseController(std::unique_ptr<InputInjector> injector, Clock *clock = nullptr,
                             QObject *parent = nullptr);
    ~MouseController() override;

    // One decoded event, from the phone's datagrams or a browser of the web
    // remote alike.
    void dispatch(const MouseEvent &event);

    void move(double dx, double dy);
    void buttonDown(const QString &button);
    void buttonUp(const QString &button);
    void click(const QString &button);
    void scroll(double dx, double dy);
    void scrollEnd(double vx, double vy);
    void zoom(double delta);
    void keyDown(const QString &name);
    void keyUp(const QString &name);
    void keyPress(const QString &name, const QStringList &modifiers);

    // The momentum timer's work; also called by tests.
    void momentumTick();

    // The phone has gone (or the program ends): let go of every button and
    // key it still holds and stop scroll momentum.
    void releaseHeld();

    bool initialized() const { return m_initialized; }
    double cursorX() const { return m_cursorX; }
    double cursorY() const { return m_cursorY; }
    double moveRemainderX() const { return m_moveRemainderX; }
    double moveRemainderY() const { return m_moveRemainderY; }
    // Wheel clicks not yet posted.
    double scrollAccumX() const { return m_scrollAccumX; }
    double scrollAccumY() const { return m_scrollAccumY; }
    double velocityX() const { return m_velocityX; }
    double velocityY() const { return m_velocityY; }
    double zoomAccum() const { return m_zoomAccum; }
    bool momentumActive() const;
    bool holdsInput() const { return !m_heldButtons.isEmpty() || !m_heldKeys.isEmpty() || !m_heldNamed.isEmpty(); }
    InputInjector *injector() const { return m_injector.get(); }

    // Combined modifier flags of a "mod" list.
    static quint64 modifierFlags(const QStringList &modifiers);

private:
    void stopMomentum();
    void startMomentum(double vx, double vy);
    // Posts the whole clicks in the accumulators; true when it posted any.
    bool postWholeClicks();
    void syncCursor();
    static PointerButton buttonFor(const QString &name);
    void clampCursor();

    std::unique_ptr<InputInjector> m_injector;
    Clock *m_clock;
    bool m_initialized = false;
    double m_cursorX = 0;
    double m_cursorY = 0;
    double m_moveRemainderX = 0;
    double m_moveRemainderY = 0;
    double m_scrollAccumX = 0;
    double m_scrollAccumY = 0;
    qint64 m_lastScrollTime = 0; // wall-clock ms; the epoch at first
    std::optional<qint64> m_lastPointerAction; // monotonic ms
    double m_velocityX = 0;
    double m_velocityY = 0;
    Timer *m_momentumTimer = nullptr;
    double m_zoomAccum = 0;
    // What the phone holds down now, to be let go when it leaves.
    QList<PointerButton> m_heldButtons;
    QList<int> m_heldKeys;
    QStringList m_heldNamed;
};

} // namespace tw
