/*
 * Turns touch pointer events into trackpad actions sent through an InputSender. One finger moves
 * the pointer, two fingers scroll and pinch-zoom, short taps click, and a tap then hold engages
 * drag lock. The handlers keep fingers in m_pointers and add motion to accumulators, which timers
 * from the injected clock send out. The move drain repeats, the scroll flush fires once per arm on
 * a fixed grid, and the pending-tap timer delays a lone tap's click in case a second tap follows.
 * m_tapState moves from idle to pendingTap, secondDown or dragLocked and back, and _resetGesture
 * clears per-gesture fields after each gesture.
 */
#include "gesture/gesture_engine.h"

#include "core/clock.h"
#include "core/log.h"
#include "core/number_text.h"
#include "models/app_settings.h"
#include "gesture/input_sender.h"

#include <QLineF>
#include <QLocale>
#include <cmath>
#include <limits>

namespace tw {

namespace {

QString boolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

double mean(const QList<double> &values)
{
    // An empty list yields 0, so a fling with no recent samples has zero velocity.
    if (values.isEmpty())
        return 0;
    double sum = 0;
    for (double v : values)
        sum += v;
    return sum / double(values.size());
}

void appendBounded(QList<double> &list, double value, int limit)
{
    list.append(value);
    // Only the newest `limit` values survive: with limit 3, appending 4 to [1,2,3] leaves [2,3,4].
    while (list.size() > limit)
        list.removeFirst();
}

} // namespace

GestureEngine::GestureEngine(InputSender &sender, const AppSettings &settings, QSizeF surfaceSize,
                             Clock *clock, QObject *parent)
    : QObject(parent)
    , m_sender(sender)
    , m_settings(settings)
    , m_surfaceSize(surfaceSize)
    , m_clock(clock ? clock : Clock::system())
{
    // The move drain repeats for as long as a finger is down, sending the accumulated motion each
    // period.
    m_moveDrain = m_clock->createTimer(this);
    m_moveDrain->setSingleShot(false);
    connect(m_moveDrain, &Timer::timeout, this, &GestureEngine::moveDrainTick);

    m_scrollFlush = m_clock->createTimer(this);
    m_scrollFlush->setSingleShot(true); // armed for one tick at a time, see armScrollFlush()
    connect(m_scrollFlush, &Timer::timeout, this, &GestureEngine::scrollFlushTick);

    m_pendingTap = m_clock->createTimer(this);
    m_pendingTap->setSingleShot(true);
    connect(m_pendingTap, &Timer::timeout, this, &GestureEngine::onPendingTapTimeout);
}

GestureEngine::~GestureEngine() = default;

QString GestureEngine::tapStateName(TapState state)
{
    switch (state) {
    case TapState::idle: return QStringLiteral("_TapState.idle");
    case TapState::pendingTap: return QStringLiteral("_TapState.pendingTap");
    case TapState::secondDown: return QStringLiteral("_TapState.secondDown");
    case TapState::dragLocked: return QStringLiteral("_TapState.dragLocked");
    }
    return {};
}

// Every time in this engine is in monotonic milliseconds from the injected clock, so a substituted
// clock controls every window and timer.
qint64 GestureEngine::now() const { return m_clock->monotonicMs(); }

void GestureEngine::log(const QString &message) const { twLogTimed(m_clock, QStringLiteral("[TW-TRACK"), message); }

void GestureEngine::requestRepaint()
{
    ++m_repaintCounter;
    emit repaintRequested(m_repaintCounter);
}

void GestureEngine::showFeedback(const QString &text) { emit feedback(text); }

int GestureEngine::fingerIndex(int pointer) const
{
    // The search is linear, which suits the few fingers held; -1 means the pointer is not
    // recorded.
    for (int i = 0; i < m_pointers.size(); ++i)
        if (m_pointers[i].pointer == pointer)
            return i;
    return -1;
}

QPair<double, double> GestureEngine::scrollValue(double x, double y) const
{
    // Normally y is negated: with scrollSpeed 1, an accumulation of (10, 5) gives (8, −4).
    // Inverted scrolling gives (−8, 4).
    const double scale = m_settings.scrollSpeed * 0.8;
    if (m_settings.invertScroll)
        return {-x * scale, y * scale};
    return {x * scale, -y * scale};
}

// ---- pointer events ----

void GestureEngine::_onPointerDown(const PointerEvent &event)
{
    const QPointF pos = event.position;
    // The edge strip is checked before the tool test, so edge-scroll state is set even while a
    // tool is open.
    if (pos.x() > m_surfaceSize.width() - edgeStripWidth) {
        m_edgeScrollActive = true;
        m_edgeLastY = pos.y();
        log(QStringLiteral("Right edge scroll started"));
    }
    // With a tool open the finger is not recorded; its later moves and lifts find no index and are
    // ignored.
    if (m_toolOpen)
        return;

    // A repeated down for a pointer already held updates its position instead of counting another
    // finger.
    const int existing = fingerIndex(event.pointer);
    if (existing >= 0)
        m_pointers[existing].position = pos;
    else
        m_pointers.append({event.pointer, pos});
    const int fingers = int(m_pointers.size());
    _peakFingers = std::max(_peakFingers, fingers);
    if (fingers == 1)
        _startMoveDrain();

    if (fingers == 1) {
        // The gap runs from the first tap's lift; with no lift time it is 0. If the pending-tap
        // timer has not fired but the window has passed, the deferred click is sent now and this
        // touch starts afresh.
        if (m_tapState == TapState::pendingTap) {
            const qint64 gap = now() - m_firstTapUpTime.value_or(now());
            log(QStringLiteral("Second tap down after %1ms").arg(gap));
            if (gap > doubleTapWindowMs) {
                _fireClick(QStringLiteral("left"));
                m_tapState = TapState::idle;
            } else {
                m_pendingTap->stop();
                m_tapState = TapState::secondDown;
                m_secondDownTime = now();
                log(QStringLiteral("STATE → secondDown"));
            }
        }
        // A first finger begins a new gesture, so the peak from earlier gestures is discarded.
        m_gestureStartPos = pos;
        m_gestureStartTime = now();
        _didDrag = false;
        _peakFingers = 1;
        m_pinchLastDistance.reset();
    }
    // The pinch baseline is set when the second finger lands, so the first two-finger move zooms
    // only by the change since then.
    if (fingers == 2)
        m_pinchLastDistance = QLineF(m_pointers[0].position, m_pointers[1].position).length();

    log(QStringLiteral("DOWN id=%1 total=%2 state=%3")
            .arg(event.pointer).arg(fingers).arg(tapStateName(m_tapState)));
}

void GestureEngine::_onPointerMove(const PointerEvent &event)
{
    if (m_toolOpen) {
        m_ribbonHistory.clear();
        return;
    }
    const int index = fingerIndex(event.pointer);
    if (index < 0)
        return;   // landed while a tool was open
    const QPointF pos = event.position;
    const int fingers = int(m_pointers.size());

    // The ribbon holds both fingers' positions only during a two-finger touch with the trail
    // shown.
    if (fingers == 2 && m_settings.showTrail) {
        m_ribbonHistory.append({m_pointers[0].position, m_pointers[1].position});
        while (m_ribbonHistory.size() > ribbonLength)
            m_ribbonHistory.removeFirst();
    } else {
        m_ribbonHistory.clear();
    }

    // Edge scroll uses only vertical motion, scaled by three times scrollSpeed: a 2 px step at
    // speed 1 adds 6. It returns before normal handling, so neither the pointer nor the stored
    // finger position moves.
    if (m_edgeScrollActive && fingers == 1) {
        const double step = pos.y() - m_edgeLastY;
        // Steps of 0.1 px or less leave m_edgeLastY unchanged, so slow motion still adds up across
        // events.
        if (std::abs(step) > 0.1) {
            m_scrollAccY += step * m_settings.scrollSpeed * 3;
            armScrollFlush();
            m_edgeLastY = pos.y();
            requestRepaint();
            if (!_didDrag) {
                _didDrag = true;
                showFeedback(QStringLiteral("Edge Scroll"));
            }
        }
        return;
    }

    // Deltas are measured from this finger's last recorded position, which is then updated.
    const double dx = pos.x() - m_pointers[index].position.x();
    const double dy = pos.y() - m_pointers[index].position.y();
    m_pointers[index].position = pos;

    if (m_settings.showTrail) {
        if (fingers == 1) {
            const qint64 t = now();
            m_trail.append({pos, t});
            m_trail.removeIf([t](const TrailPoint &p) { return t - p.time > trailAgeMs; });
            requestRepaint();
        } else if (fingers == 2) {
            requestRepaint();
        }
    }

    if (fingers == 1) {
        // Without a start position the distance counts as infinite, so the motion counts as a
        // drag.
        const double fromStart = m_gestureStartPos
            ? QLineF(*m_gestureStartPos, pos).length()
            : std::numeric_limits<double>::infinity();
        // Once set, _didDrag stays true until _resetGesture, so this touch can no longer count as
        // a tap.
        if (fromStart > dragStartDistance)
            _didDrag = true;
        // Moving during the second tap holds the button down now, and the motion that follows
        // drags.
        if (m_tapState == TapState::secondDown && _didDrag) {
            log(QStringLiteral("Movement during secondDown → DRAG LOCK"));
            _engageDragLock();
        }
        // Motion before the drag threshold is dropped, not deferred, so a tap does not nudge the
        // pointer.
        if (_didDrag || m_tapState == TapState::dragLocked) {
            const double speed = m_settings.mouseSpeed;
            m_pendingMoveX += dx * speed;
            m_pendingMoveY += dy * speed;
            _startMoveDrain();
        }
    } else if (fingers == 2) {
        const double d = QLineF(m_pointers[0].position, m_pointers[1].position).length();
        if (m_pinchLastDistance) {
            m_pinchAccumulator += d - *m_pinchLastDistance;
            // Distance changes are gathered until they pass 1.5 px, then sent scaled by 1/100: +3
            // px becomes a zoom of 0.03.
            if (std::abs(m_pinchAccumulator) > 1.5) {
                m_sender.sendZoom(m_pinchAccumulator / 100);
                m_pinchAccumulator = 0;
                _didDrag = true;
            }
        }
        m_pinchLastDistance = d;
        // Each finger's move adds its own delta, so two fingers moving together add about twice
        // one finger's travel.
        m_scrollAccX += dx;
        m_scrollAccY += dy;
        armScrollFlush();
        if (std::abs(dx) > 0.1 || std::abs(dy) > 0.1)
            _didDrag = true;
        // X, Y and time histories are trimmed to the same length, so index i refers to the same
        // move in all three.
        appendBounded(m_scrollHistoryX, dx, scrollHistoryLength);
        appendBounded(m_scrollHistoryY, dy, scrollHistoryLength);
        m_scrollHistoryTime.append(now());
        while (m_scrollHistoryTime.size() > scrollHistoryLength)
            m_scrollHistoryTime.removeFirst();
    }
}

void GestureEngine::_onPointerUp(const PointerEvent &event)
{
    m_ribbonHistory.clear();
    if (m_edgeScrollActive) {
        m_edgeScrollActive = false;
        log(QStringLiteral("Right edge scroll ended"));
    }
    const int index = fingerIndex(event.pointer);
    if (m_toolOpen) {
        // A finger that was down before the tool opened must not stay recorded,
        // or every later touch would count as a second finger.
        if (index >= 0) {
            m_pointers.removeAt(index);
            if (m_pointers.isEmpty())
                _stopMoveDrain();
        }
        return;
    }
    if (index < 0)
        return;   // landed while a tool was open

    const int fingersBefore = int(m_pointers.size());
    log(QStringLiteral("fingerCountBeforeUp=%1 peak=%2").arg(fingersBefore).arg(_peakFingers));
    m_pointers.removeAt(index);
    const int remaining = int(m_pointers.size());
    // Below two fingers the pinch baseline is cleared; a new second finger sets it again.
    if (remaining < 2)
        m_pinchLastDistance.reset();
    if (fingersBefore > 1)
        m_trail.clear();

    // Without a start time the elapsed time counts as 999 ms.
    const auto elapsedMs = [this]() -> qint64 {
        return m_gestureStartTime ? now() - *m_gestureStartTime : 999;
    };

    if (fingersBefore <= 1) {
        log(QStringLiteral("UP id=%1 remaining=%2 state=%3 didDrag=%4")
                .arg(event.pointer).arg(remaining).arg(tapStateName(m_tapState), boolText(_didDrag)));
        if (remaining > 0)
            return;
        _stopMoveDrain();

        // A drag lock ends with the finger that lifts after it engaged.
        if (m_tapState == TapState::dragLocked) {
            m_sender.sendButtonUp();
            showFeedback(QStringLiteral("Drag Released"));
            log(QStringLiteral("DRAG LOCK OFF"));
        } else {
            const qint64 elapsed = elapsedMs();
            const bool isTap = !_didDrag && elapsed < tapDurationMs;
            log(QStringLiteral("GESTURE EVAL isTap=%1 elapsed=%2ms peak=%3 state=%4")
                    .arg(boolText(isTap)).arg(elapsed).arg(_peakFingers).arg(tapStateName(m_tapState)));

            // A clean single-finger tap clicks only when the pending-tap timer fires, leaving room
            // for a second tap to become a double click or drag lock.
            if (m_tapState != TapState::secondDown) {
                if (isTap && _peakFingers == 1) {
                    m_firstTapUpTime = now();
                    m_tapState = TapState::pendingTap;
                    m_pendingTap->start(doubleTapWindowMs);
                } else {
                    m_tapState = TapState::idle;
                }
                _resetGesture();
                requestRepaint();
                return;
            }

            // secondDown; without a second down time (a multi-finger gesture
            // reset it) nothing is sent.
            if (m_secondDownTime) {
                const qint64 held = now() - *m_secondDownTime;
                log(QStringLiteral("Second tap held for %1ms").arg(held));
                // A quick second tap sends two left clicks. A second tap held long without moving
                // engages drag lock; the early return keeps the dragLocked state that the idle
                // assignment below would erase.
                if (isTap && held < doubleClickHoldMs) {
                    log(QStringLiteral(">>> DOUBLE CLICK"));
                    m_sender.sendClick(QStringLiteral("left"));
                    m_sender.sendClick(QStringLiteral("left"));
                    showFeedback(QStringLiteral("Double Click"));
                } else if (held >= doubleClickHoldMs && !_didDrag) {
                    _engageDragLock();
                    _resetGesture();
                    return;
                }
            }
        }
        m_tapState = TapState::idle;
        _resetGesture();
        return;
    }

    // A finger of a multi-finger gesture lifts.
    const qint64 elapsed = elapsedMs();
    // A multi-finger lift counts as a scroll or pinch once anything moved or 200 ms or more
    // passed; otherwise it is a two- or three-finger tap.
    if (_didDrag || elapsed > 199) {   // a scroll or pinch
        // Accumulated scroll is sent before the scroll end, so no motion is lost between flush
        // ticks.
        if (std::abs(m_scrollAccX) > 0.01 || std::abs(m_scrollAccY) > 0.01) {
            const auto [x, y] = scrollValue(m_scrollAccX, m_scrollAccY);
            m_sender.sendScroll(x, y);
            m_scrollAccX = 0;
            m_scrollAccY = 0;
        }
        // Only the motion of the last moments makes the fling: fingers that
        // came to rest before lifting throw nothing.
        QList<double> recentX, recentY;
        // A sample counts for the fling only if it is younger than flingRestMs; with samples from
        // 5 and 80 ms ago and a 50 ms window, only the first counts.
        for (qsizetype i = 0; i < m_scrollHistoryTime.size(); ++i) {
            if (now() - m_scrollHistoryTime[i] < flingRestMs) {
                recentX.append(m_scrollHistoryX.value(i));
                recentY.append(m_scrollHistoryY.value(i));
            }
        }
        const auto [vx, vy] = scrollValue(mean(recentX), mean(recentY));
        log(QStringLiteral("SCROLL END SENT vx=%1 vy=%2").arg(realNumberText(vx), realNumberText(vy)));
        m_sender.sendScrollEnd(vx, vy);
        m_scrollHistoryX.clear();
        m_scrollHistoryY.clear();
        m_scrollHistoryTime.clear();
    } else {
        // The peak also counts, so a three-finger tap whose finger count has dropped to two still
        // middle-clicks.
        if (fingersBefore > 2 || _peakFingers > 2) {
            log(QStringLiteral(">>> MIDDLE CLICK (3-finger tap)"));
            _fireClick(QStringLiteral("middle"));
        } else {
            log(QStringLiteral(">>> RIGHT CLICK (2-finger tap)"));
            _fireClick(QStringLiteral("right"));
        }
        m_tapState = TapState::idle;
    }
    // The reset clears the start time, so later lifts of the same gesture take the scroll branch
    // through the 999 ms elapsed value.
    _resetGesture();
}

void GestureEngine::_onPointerCancel(const PointerEvent &event)
{
    const int index = fingerIndex(event.pointer);
    if (index < 0)
        return;   // landed while a tool was open
    m_pointers.removeAt(index);
    if (m_pointers.isEmpty())
        _stopMoveDrain();
    // A cancel releases a held drag button but sends no click. With the state idle, a pending-tap
    // timeout that fires later does nothing.
    if (m_tapState == TapState::dragLocked)
        m_sender.sendButtonUp();
    m_tapState = TapState::idle;
    _resetGesture();
}

// ---- steps ----

void GestureEngine::_resetGesture()
{
    // m_tapState is left alone here; callers set it, so a pending tap survives the reset.
    m_gestureStartPos.reset();
    m_gestureStartTime.reset();
    _didDrag = false;
    _peakFingers = 0;
    m_secondDownTime.reset();
    m_pinchAccumulator = 0;
    m_edgeScrollActive = false;
}

void GestureEngine::_engageDragLock()
{
    m_tapState = TapState::dragLocked;
    m_sender.sendButtonDown();
    showFeedback(QStringLiteral("Drag Lock ✊"));
    log(QStringLiteral("DRAG LOCK ON"));
}

void GestureEngine::_fireClick(const QString &button)
{
    // Any name other than right or middle sends a left click.
    QString sent = QStringLiteral("left");
    QString text = QStringLiteral("Left Click");
    if (button == QLatin1String("right")) {
        sent = button;
        text = QStringLiteral("Right Click");
    } else if (button == QLatin1String("middle")) {
        sent = button;
        text = QStringLiteral("Middle Click");
    }
    m_sender.sendClick(sent);
    showFeedback(text);
}

// ---- timers ----

void GestureEngine::_startMoveDrain()
{
    // Starting only when inactive keeps repeated calls from pushing the next drain tick back.
    if (!m_moveDrain->isActive())
        m_moveDrain->start(moveDrainPeriodMs);
}

void GestureEngine::_stopMoveDrain()
{
    // Motion gathered since the last tick is sent before stopping, so the final bit of a move is
    // not lost.
    moveDrainTick();
    m_pendingMoveX = 0;
    m_pendingMoveY = 0;
    m_moveDrain->stop();
}

void GestureEngine::moveDrainTick()
{
    // Near-zero accumulations are not sent, so an idle drain tick emits nothing.
    if (std::abs(m_pendingMoveX) >= 0.01 || std::abs(m_pendingMoveY) >= 0.01) {
        m_sender.sendMove(m_pendingMoveX, m_pendingMoveY);
        m_pendingMoveX = 0;
        m_pendingMoveY = 0;
    }
}

void GestureEngine::scrollFlushTick()
{
    // Below 1 on both axes the accumulation waits: (0.4, 0.3) is kept and grows with the next
    // steps.
    if (std::abs(m_scrollAccX) < 1 && std::abs(m_scrollAccY) < 1)
        return; // keep accumulating; the next finger step arms the next tick
    const auto [x, y] = scrollValue(m_scrollAccX, m_scrollAccY);
    // A scaled value of 0.05 or less on both axes is dropped, yet the accumulators are still
    // cleared: at scrollSpeed 0.05, an accumulation of 1 scales to 0.04 and is discarded.
    if (std::abs(x) > 0.05 || std::abs(y) > 0.05)
        m_sender.sendScroll(x, y);
    m_scrollAccX = 0;
    m_scrollAccY = 0;
}

void GestureEngine::onPendingTapTimeout()
{
    // By the time the timer fires, a second tap, cancel or leave may already have moved the state
    // on; then nothing is sent.
    if (m_tapState != TapState::pendingTap)
        return;
    log(QStringLiteral(">>> DEFERRED LEFT CLICK (no second tap came)"));
    _fireClick(QStringLiteral("left"));
    m_tapState = TapState::idle;
}

void GestureEngine::startScrollFlush()
{
    if (m_scrollFlushEnabled)
        return;
    m_scrollFlushEnabled = true;
    // The epoch fixes where the flush grid starts; a second call leaves it unchanged.
    m_scrollFlushEpoch = now();
    if (m_scrollAccX != 0 || m_scrollAccY != 0)
        armScrollFlush();
}

// The flush ticks on the 33 ms grid that starts with the screen, but only the
// ticks that follow a finger step are armed: a tick with no step before it
// would find nothing new, and an idle trackpad then wakes nobody.
void GestureEngine::armScrollFlush()
{
    if (!m_scrollFlushEnabled || m_scrollFlush->isActive())
        return;
    // With a 33 ms period, 50 ms after the epoch gives 17 ms into the period, so the timer waits
    // 16 ms and fires at 66.
    const qint64 intoPeriod = (now() - m_scrollFlushEpoch) % scrollFlushPeriodMs;
    m_scrollFlush->start(int(scrollFlushPeriodMs - intoPeriod));
}

void GestureEngine::stopScrollFlush()
{
    m_scrollFlushEnabled = false;
    m_scrollFlush->stop();
}
bool GestureEngine::isScrollFlushRunning() const { return m_scrollFlush->isActive(); }
bool GestureEngine::isMoveDrainRunning() const { return m_moveDrain->isActive(); }
bool GestureEngine::isPendingTapArmed() const { return m_pendingTap->isActive(); }

void GestureEngine::releaseForLeave()
{
    // The timer is stopped first so it cannot send a second click after the one sent here.
    m_pendingTap->stop();
    if (m_tapState == TapState::pendingTap)
        m_sender.sendClick(QStringLiteral("left"));
    else if (m_tapState == TapState::dragLocked)
        m_sender.sendButtonUp();
    // The desktop's button is up now; a second call must not send again.
    m_tapState = TapState::idle;
}

void GestureEngine::shutdown()
{
    // Only the timers stop: accumulated moves and scrolls are not sent, and a pending tap or held
    // button stays unsettled unless releaseForLeave ran first.
    m_scrollFlushEnabled = false;
    m_scrollFlush->stop();
    m_moveDrain->stop();
    m_pendingTap->stop();
}

} // namespace tw
