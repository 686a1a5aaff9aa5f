#pragma once

#include <QString>

namespace tw {

// A real number as the logs write it: shortest round-trip digits, always with
// a decimal point ("10.0", "-0.0", "0.00005"), exponent form below 1e-6 and
// from 1e21 on ("1.5e-7", "1e+21"); "NaN", "Infinity", "-Infinity".
QString realNumberText(double v);

} // namespace tw
