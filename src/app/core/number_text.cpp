/*
 * Formats the magnitude of a double and adds the sign last.
 */
#include "core/number_text.h"

#include <QLocale>
#include <cmath>

namespace tw {

QString realNumberText(double v)
{
    if (std::isnan(v))
        return QStringLiteral("NaN");
    if (std::isinf(v))
        return v > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
    const double a = std::abs(v);
    QString s;
    if (a == 0 || (a >= 1e-6 && a < 1e21)) {
        // Shortest digits may lack a point: 10 gives "10", so ".0" is added.
        s = QString::number(a, 'f', QLocale::FloatingPointShortest);
        if (!s.contains(QLatin1Char('.')))
            s += QStringLiteral(".0");
    } else {
        s = QString::number(a, 'e', QLocale::FloatingPointShortest); // "1.5e-07"
        const qsizetype e = s.indexOf(QLatin1Char('e'));
        // Qt writes at least two exponent digits ("1.5e-07"); leading zeros are dropped down to
        // one digit, giving "1.5e-7".
        QString exponent = s.mid(e + 2);
        while (exponent.size() > 1 && exponent.startsWith(QLatin1Char('0')))
            exponent.remove(0, 1);
        s = s.left(e + 2) + exponent;
    }
    // signbit rather than v < 0, so -0.0 keeps its minus.
    return std::signbit(v) ? QLatin1Char('-') + s : s;
}

} // namespace tw
