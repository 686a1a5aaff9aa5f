#pragma once

#include <QObject>
#include <QtGlobal>
#include <qcoro/qcorotask.h>

namespace tw {

// A timer whose notion of time belongs to a Clock. Services create theirs
// through the clock they were given, so tests can drive them with a fake.
class Timer : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~Timer() override = default;

    virtual void start(int ms) = 0;           // (re)arms with this interval
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
    virtual void setSingleShot(bool singleShot) = 0;
    virtual bool isSingleShot() const = 0;
    virtual int interval() const = 0;

signals:
    void timeout();
};

class Clock {
public:
    virtual ~Clock() = default;

    // Milliseconds since an arbitrary origin; never goes back.
    virtual qint64 monotonicMs() const = 0;
    // Milliseconds since the epoch (wall clock).
    virtual qint64 wallMs() const = 0;
    // A new, stopped timer owned by parent.
    virtual Timer *createTimer(QObject *parent = nullptr) = 0;

    // Completes after ms milliseconds of this clock. The wait always completes,
    // even when the caller is gone: check a QPointer after co_await.
    QCoro::Task<> sleep(int ms);

    // Convenience: a single-shot timer that runs fn once after ms. The timer
    // is parented to context and dies with it.
    Timer *singleShot(int ms, QObject *context, std::function<void()> fn);

    // The real clock, backed by QTimer and QElapsedTimer.
    static Clock *system();
};

} // namespace tw
