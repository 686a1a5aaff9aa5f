/*
 * Drives FakeTimers from FakeClock's own time. start records a due time and a sequence number.
 * advance and fireNext repeatedly pick the earliest due active timer, with ties going to the one
 * started first. They then set the clock to its due time, re-arm or stop the timer, emit its
 * timeout and run posted events.
 */
#include "fake_clock.h"

#include <QCoreApplication>
#include <algorithm>
#include <limits>

namespace tw::test {

Timer *FakeClock::createTimer(QObject *parent)
{
    auto *t = new FakeTimer(this, parent);
    m_timers.append(t);
    return t;
}

void FakeTimer::start(int ms)
{
    m_interval = std::max(ms, 0);
    m_due = m_clock->m_now + m_interval;
    // The shared counter orders timers due at the same instant by when they were started.
    m_sequence = ++m_clock->m_sequence;
    m_active = true;
}

int FakeClock::activeTimerCount() const
{
    return int(std::count_if(m_timers.begin(), m_timers.end(),
                             [](const QPointer<FakeTimer> &t) { return t && t->m_active; }));
}

qint64 FakeClock::msUntilNextTimer() const
{
    qint64 due = -1;
    for (const auto &t : m_timers) {
        if (t && t->m_active && (due < 0 || t->m_due < due))
            due = t->m_due;
    }
    return due < 0 ? -1 : due - m_now;
}

static FakeTimer *nextDue(QList<QPointer<FakeTimer>> &timers, qint64 limit)
{
    // Destroyed timers are dropped here, so the loop below never reads a dangling pointer.
    timers.removeIf([](const QPointer<FakeTimer> &t) { return t.isNull(); });
    FakeTimer *best = nullptr;
    for (const auto &t : timers) {
        if (!t->m_active || t->m_due > limit)
            continue;
        if (!best || t->m_due < best->m_due || (t->m_due == best->m_due && t->m_sequence < best->m_sequence))
            best = t;
    }
    return best;
}

static void fire(FakeTimer *t, qint64 &now, quint64 &sequence)
{
    now = std::max(now, t->m_due);
    // The timer is stopped or re-armed before timeout is emitted, so a slot calling stop or start
    // has the last word; re-arming from its due time D makes a 0 ms repeating timer due at D+1.
    if (t->isSingleShot()) {
        t->stop();
    } else {
        // A zero interval would fire forever within one instant.
        t->start(std::max(t->interval(), 1));
    }
    emit t->timeout();
    (void)sequence;
    // Coroutines waiting on a timer resume through a queued call; let them run
    // at this instant, before later timers fire.
    QCoreApplication::sendPostedEvents();
}

void FakeClock::advance(qint64 ms)
{
    const qint64 target = m_now + ms;
    while (FakeTimer *t = nextDue(m_timers, target))
        fire(t, m_now, m_sequence);
    m_now = target;
    QCoreApplication::sendPostedEvents();
}

bool FakeClock::fireNext()
{
    FakeTimer *t = nextDue(m_timers, std::numeric_limits<qint64>::max());
    if (!t)
        return false;
    fire(t, m_now, m_sequence);
    return true;
}

} // namespace tw::test
