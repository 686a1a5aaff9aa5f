#pragma once

#include <QString>

namespace tw {

class Clock;

// One plain line on the debug output: tag followed by text, for example
// twLog("[TW-FILES] ", "Rejected 10.0.0.9").
void twLog(const QString &tag, const QString &text);

// Time-stamped form: tagOpen is the tag without its closing bracket, for
// example twLogTimed(clock, "[TW-CLIENT", "state: …") writes
// "[TW-CLIENT 14:03:07.042] state: …" with the local time of day read from
// the given clock (the system clock when null), so lines follow a test's clock.
void twLogTimed(Clock *clock, const QString &tagOpen, const QString &text);

// The clock's local time of day as HH:MM:SS.mmm.
QString timeOfDay(Clock *clock);

} // namespace tw
