#pragma once

#include "core/clock.h"
#include "core/log.h"

#include <QDateTime>
#include <QString>

namespace tw::audio {

// "[TAG HH:MM:SS.mmm] text" with the time of day read from the given clock,
// so that log lines follow the clock a test injects.
inline void timedLog(Clock *clock, const QString &tagOpen, const QString &text)
{
    const QString time = QDateTime::fromMSecsSinceEpoch(clock->wallMs()).toString(QStringLiteral("HH:mm:ss.zzz"));
    twLog(tagOpen + QLatin1Char(' ') + time + QStringLiteral("] "), text);
}

} // namespace tw::audio
