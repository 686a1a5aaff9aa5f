#pragma once

#include "core/clock.h"

#include <QList>
#include <QPointer>

namespace tw::test {

// A clock that moves only when told. Its timers fire inside advance(), in
// order of due time, with the clock set to each timer's due time.
class FakeClock final : public Clock {
public:
    qint64 monotonicMs() const override { return m_now; }
    qint64 wallMs() const override { return m_wallBase + m_now; }
    Timer *createTimer(QObject *parent = nullptr) override;

    // Moves time forward by ms, firing every timer that falls due on the way.
    // Posted events (queued calls, coroutine resumptions) run after each timer.
    void advance(qint64 ms);
    // Moves time to the next due timer (if any) and fires it; returns whether one fired.
    bool fireNext();
    void setWallMs(qint64 wallMs) { m_wallBase = wallMs - m_now; }

    int activeTimerCount() const;
    // How long until the earliest active timer falls due; -1 when none is active.
    qint64 msUntilNextTimer() const;

private:
    friend class FakeTimer;
    qint64 m_now = 1'000'000;
    qint64 m_wallBase = 1'760'000'000'000 - 1'000'000;
    quint64 m_sequence = 0;
    QList<QPointer<class FakeTimer>> m_timers;
};

class FakeTimer final : public Timer {
public:
    FakeTimer(FakeClock *clock, QObject *parent) : Timer(parent), m_clock(clock) {}
    void start(int ms) override;
    void stop() override { m_active = false; }
    bool isActive() const override { return m_active; }
    void setSingleShot(bool s) override { m_singleShot = s; }
    bool isSingleShot() const override { return m_singleShot; }
    int interval() const override { return m_interval; }

    // Plain data, read by FakeClock's scheduler.
    FakeClock *m_clock;
    bool m_active = false;
    bool m_singleShot = false;
    int m_interval = 0;
    qint64 m_due = 0;
    quint64 m_sequence = 0;
};

} // namespace tw::test
