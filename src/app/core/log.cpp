/*
 * Writes log lines to Qt's debug output and builds the time stamp read from a clock.
 */
#include "core/log.h"

#include "core/clock.h"

#include <QDateTime>
#include <QDebug>

namespace tw {

void twLog(const QString &tag, const QString &text)
{
    // noquote keeps qDebug from quoting and escaping the string.
    qDebug().noquote() << tag + text;
}

QString timeOfDay(Clock *clock)
{
    const qint64 ms = (clock ? clock : Clock::system())->wallMs();
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("HH:mm:ss.zzz"));
}

void twLogTimed(Clock *clock, const QString &tagOpen, const QString &text)
{
    twLog(tagOpen + QLatin1Char(' ') + timeOfDay(clock) + QStringLiteral("] "), text);
}

} // namespace tw
