#pragma once

#include <QObject>
#include <QString>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>

namespace tw {

// The first of several racing events decides: whoever calls finish() first
// sets the result, later calls are ignored. Owned by the waiting coroutine,
// so it outlives every object whose signals it listens to.
class AudioWait : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    void finish(const QString &result = QString())
    {
        if (m_done)
            return;
        m_done = true;
        m_result = result;
        emit finished();
    }
    bool isDone() const { return m_done; }
    QString result() const { return m_result; }

    // Completes at once when already finished.
    QCoro::Task<QString> wait()
    {
        if (!m_done)
            co_await qCoro(this, &AudioWait::finished);
        co_return QString(m_result); // a copy: GCC 12 moves a member named in co_return
    }

signals:
    void finished();

private:
    bool m_done = false;
    QString m_result;
};

} // namespace tw
