/*
 * Turns each injected action into one text line appended to actions, so tests compare what was
 * sent as strings. The Options decide which calls succeed, and moveTo and button also update the
 * pointer that pointerPosition reports.
 */
#include "recording_injector.h"

#include <QLocale>

namespace tw {

static QString coord(double v)
{
    // Shortest round-trip form, so 3.0 prints as 3 and 0.5 as 0.5, which keeps lines such as "move
    // 3,4" stable.
    return QString::number(v, 'g', QLocale::FloatingPointShortest);
}

bool RecordingInjector::open(QString *error)
{
    // The error is written only on failure and only when the caller passed somewhere to put it.
    if (!m_options.openOk && error)
        *error = m_options.openError;
    return m_options.openOk;
}

void RecordingInjector::moveTo(double x, double y)
{
    actions << QStringLiteral("move %1,%2").arg(coord(x), coord(y));
    pointer = QPointF(x, y);
}

std::optional<QPointF> RecordingInjector::pointerPosition()
{
    // Only reads that return a position are counted in pointerReads.
    if (!m_options.readsPointer)
        return std::nullopt;
    ++pointerReads;
    return pointer;
}

void RecordingInjector::button(PointerButton button, bool down, double x, double y)
{
    // Any button that is neither right nor middle is recorded as left.
    QString name = QStringLiteral("left");
    if (button == PointerButton::right)
        name = QStringLiteral("right");
    else if (button == PointerButton::middle)
        name = QStringLiteral("middle");
    actions << QStringLiteral("%1 %2 %3,%4")
                   .arg(down ? QStringLiteral("down") : QStringLiteral("up"), name, coord(x), coord(y));
    pointer = QPointF(x, y);
}

void RecordingInjector::scrollVertical(int lines)
{
    actions << QStringLiteral("vscroll %1").arg(lines);
}

void RecordingInjector::scrollHorizontal(int lines)
{
    actions << QStringLiteral("hscroll %1").arg(lines);
}

void RecordingInjector::key(int keyCode, bool down, quint64 flags)
{
    QString line = QStringLiteral("key %1 %2").arg(keyCode).arg(down ? QStringLiteral("down")
                                                                      : QStringLiteral("up"));
    if (flags)
        line += QStringLiteral(" flags=0x") + QString::number(flags, 16);
    actions << line;
}

bool RecordingInjector::text(const QString &character)
{
    // Returns false without recording anything, so the caller sees the character as one it cannot
    // type.
    if (!m_options.textPath)
        return false;
    actions << QStringLiteral("text ") + character;
    return true;
}

bool RecordingInjector::namedKey(const QString &name, bool down)
{
    if (!m_options.namedKeys.contains(name))
        return false;
    actions << QStringLiteral("named %1 %2").arg(name, down ? QStringLiteral("down")
                                                             : QStringLiteral("up"));
    return true;
}

} // namespace tw
