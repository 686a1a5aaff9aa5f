#pragma once

#include <QObject>
#include <QString>

namespace tw {

class Clock;

// Process-wide sent/received byte counters. Change notifications are
// throttled to one per 500 ms so a stream of packets cannot flood the screen.
class DataUsage : public QObject {
    Q_OBJECT
public:
    static DataUsage &instance();
    // Separate meters for tests; a null clock is the system clock.
    explicit DataUsage(Clock *clock, QObject *parent = nullptr);

    void addSent(qint64 n);
    void addReceived(qint64 n);
    void reset();

    qint64 sentBytes() const { return m_sentBytes; }
    qint64 receivedBytes() const { return m_receivedBytes; }
    qint64 lastNotifyMs() const { return m_lastNotifyMs; }
    QString sent() const { return formatBytes(m_sentBytes); }
    QString received() const { return formatBytes(m_receivedBytes); }

    static QString formatBytes(qint64 n);

signals:
    void changed();

private:
    void maybeNotify();

    Clock *m_clock;
    qint64 m_sentBytes = 0;
    qint64 m_receivedBytes = 0;
    qint64 m_lastNotifyMs = 0;
};

} // namespace tw
