#pragma once

#include <QObject>
#include <QString>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>

namespace tw {

// The first of several racing events decides (connected, failed, timed out,
// cancelled, …): whoever calls finish() first sets the outcome and its text,
// later calls are ignored. Owned by the waiting coroutine (or by what owns
// the wait), so it outlives every object whose signals it listens to.
class FirstEvent : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Answers whether this call decided.
    bool finish(const QString &text = QString(), int outcome = 0)
    {
        if (m_done)
            return false;
        m_done = true;
        m_text = text;
        m_outcome = outcome;
        emit finished();
        return true;
    }
    bool isDone() const { return m_done; }
    QString result() const { return m_text; }
    int outcome() const { return m_outcome; }

    // The text of the event that decided; completes at once when already finished.
    QCoro::Task<QString> wait()
    {
        if (!m_done)
            co_await qCoro(this, &FirstEvent::finished);
        co_return QString(m_text); // a copy: GCC 12 moves a member named in co_return
    }

signals:
    void finished();

private:
    bool m_done = false;
    QString m_text;
    int m_outcome = 0;
};

} // namespace tw
