/*
 * Backs the Clock interface with real time: SystemTimer wraps a precise QTimer and forwards its
 * timeout, and SystemClock reads monotonic time from a QElapsedTimer started at construction and
 * wall time from the system. sleep and singleShot use only createTimer, so a fake clock gets both
 * for free.
 */
#include "core/clock.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>
#include <memory>
#include <qcoro/qcorosignal.h>

namespace tw {

namespace {

class SystemTimer final : public Timer {
public:
    explicit SystemTimer(QObject *parent) : Timer(parent)
    {
        // A precise timer keeps millisecond accuracy instead of the coarse default, which may
        // drift by a few percent.
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, &Timer::timeout);
    }
    void start(int ms) override { m_timer.start(ms); }
    void stop() override { m_timer.stop(); }
    bool isActive() const override { return m_timer.isActive(); }
    void setSingleShot(bool s) override { m_timer.setSingleShot(s); }
    bool isSingleShot() const override { return m_timer.isSingleShot(); }
    int interval() const override { return m_timer.interval(); }

private:
    QTimer m_timer;
};

class SystemClock final : public Clock {
public:
    SystemClock() { m_elapsed.start(); }
    qint64 monotonicMs() const override { return m_elapsed.elapsed(); }
    qint64 wallMs() const override { return QDateTime::currentMSecsSinceEpoch(); }
    Timer *createTimer(QObject *parent) override { return new SystemTimer(parent); }

private:
    QElapsedTimer m_elapsed;
};

} // namespace

QCoro::Task<> Clock::sleep(int ms)
{
    // The timer lives in the coroutine frame and is freed when the sleep ends.
    std::unique_ptr<Timer> timer(createTimer(nullptr));
    timer->setSingleShot(true);
    timer->start(ms);
    co_await qCoro(timer.get(), &Timer::timeout);
}

Timer *Clock::singleShot(int ms, QObject *context, std::function<void()> fn)
{
    Timer *timer = createTimer(context);
    timer->setSingleShot(true);
    // With context as receiver, fn never runs once context is gone; the timer is parented to it
    // and goes too.
    QObject::connect(timer, &Timer::timeout, context, [timer, fn = std::move(fn)] {
        // deleteLater because the timer is still inside its own timeout emission.
        timer->deleteLater();
        fn();
    });
    timer->start(ms);
    return timer;
}

Clock *Clock::system()
{
    // One clock for the whole program, created on first use.
    static SystemClock clock;
    return &clock;
}

} // namespace tw
