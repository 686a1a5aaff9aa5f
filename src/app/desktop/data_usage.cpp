/*
 * Counts bytes sent and received, and emits changed() at most once per 500 ms window of the
 * injected wall clock, so tests can drive it. formatBytes renders a count in B, KB, MB or GB using
 * steps of 1024.
 */
#include "desktop/data_usage.h"

#include "core/clock.h"

namespace tw {

DataUsage &DataUsage::instance()
{
    // Function-local static, built on first use with the system clock.
    static DataUsage usage(Clock::system());
    return usage;
}

DataUsage::DataUsage(Clock *clock, QObject *parent) : QObject(parent), m_clock(clock ? clock : Clock::system()) {}

void DataUsage::addSent(qint64 n)
{
    // Zero and negative counts are ignored, so the totals only grow until reset.
    if (n <= 0)
        return;
    m_sentBytes += n;
    maybeNotify();
}

void DataUsage::addReceived(qint64 n)
{
    if (n <= 0)
        return;
    m_receivedBytes += n;
    maybeNotify();
}

void DataUsage::reset()
{
    m_sentBytes = 0;
    m_receivedBytes = 0;
    // Zeroing the last time lets the next add notify at once.
    m_lastNotifyMs = 0;
    emit changed();
}

void DataUsage::maybeNotify()
{
    const qint64 now = m_clock->wallMs();
    // Example: after a notify at 1000 ms, an add at 1499 stays silent (499) and one at 1500 emits
    // (500).
    if (now - m_lastNotifyMs > 499) {
        m_lastNotifyMs = now;
        emit changed();
    }
}

static QString trimmed(double x)
{
    // Below 100 one decimal is kept (12.3); from 100 up none is kept (512).
    return x < 100 ? QString::number(x, 'f', 1) : QString::number(x, 'f', 0);
}

QString DataUsage::formatBytes(qint64 n)
{
    if (n < 1024)
        return QString::number(n) + QStringLiteral(" B");
    // Example: 1536 bytes gives "1.5 KB", and 1048576 bytes gives "1.0 MB".
    const double k = double(n) / 1024.0;
    if (k < 1024)
        return trimmed(k) + QStringLiteral(" KB");
    const double m = k / 1024.0;
    if (m < 1024)
        return trimmed(m) + QStringLiteral(" MB");
    return trimmed(m / 1024.0) + QStringLiteral(" GB");
}

} // namespace tw
