/*
 * Maps the protocol's key names to integer codes and decides how a single typed character is sent
 * as keys. code looks a name up in a lazily built table after lowering its case. shiftedSymbolBase
 * turns a shifted US symbol into the key beneath it. typedKey combines that with the capitals and
 * with the named space and line break to give a key name plus a Shift flag.
 */
#include "protocol/key_names.h"

namespace tw::keys {

const QHash<QString, int> &table()
{
    // Built once, on the first call, as a function-local static and returned by reference. Every
    // name is lower case, and cmd, win and meta share one code, so code() cannot tell them apart.
    static const QHash<QString, int> names = {
        // letters
        {QStringLiteral("a"), 0}, {QStringLiteral("b"), 11}, {QStringLiteral("c"), 8},
        {QStringLiteral("d"), 2}, {QStringLiteral("e"), 14}, {QStringLiteral("f"), 3},
        {QStringLiteral("g"), 5}, {QStringLiteral("h"), 4}, {QStringLiteral("i"), 34},
        {QStringLiteral("j"), 38}, {QStringLiteral("k"), 40}, {QStringLiteral("l"), 37},
        {QStringLiteral("m"), 46}, {QStringLiteral("n"), 45}, {QStringLiteral("o"), 31},
        {QStringLiteral("p"), 35}, {QStringLiteral("q"), 12}, {QStringLiteral("r"), 15},
        {QStringLiteral("s"), 1}, {QStringLiteral("t"), 17}, {QStringLiteral("u"), 32},
        {QStringLiteral("v"), 9}, {QStringLiteral("w"), 13}, {QStringLiteral("x"), 7},
        {QStringLiteral("y"), 16}, {QStringLiteral("z"), 6},
        // digits
        {QStringLiteral("0"), 29}, {QStringLiteral("1"), 18}, {QStringLiteral("2"), 19},
        {QStringLiteral("3"), 20}, {QStringLiteral("4"), 21}, {QStringLiteral("5"), 23},
        {QStringLiteral("6"), 22}, {QStringLiteral("7"), 26}, {QStringLiteral("8"), 28},
        {QStringLiteral("9"), 25},
        // punctuation
        {QStringLiteral("="), 24}, {QStringLiteral("-"), 27}, {QStringLiteral("]"), 30},
        {QStringLiteral("["), 33}, {QStringLiteral("'"), 39}, {QStringLiteral(";"), 41},
        {QStringLiteral("\\"), 42}, {QStringLiteral(","), 43}, {QStringLiteral("/"), 44},
        {QStringLiteral("."), 47}, {QStringLiteral("`"), 50},
        // editing and navigation
        {QStringLiteral("enter"), 36}, {QStringLiteral("tab"), 48}, {QStringLiteral("space"), 49},
        {QStringLiteral("backspace"), 51}, {QStringLiteral("escape"), 53},
        {QStringLiteral("delete"), 117}, {QStringLiteral("home"), 115}, {QStringLiteral("end"), 119},
        {QStringLiteral("pageup"), 116}, {QStringLiteral("pagedown"), 121},
        {QStringLiteral("left"), 123}, {QStringLiteral("right"), 124}, {QStringLiteral("down"), 125},
        {QStringLiteral("up"), 126},
        // modifier keys
        {QStringLiteral("cmd"), 55}, {QStringLiteral("win"), 55}, {QStringLiteral("meta"), 55},
        {QStringLiteral("shift"), 56}, {QStringLiteral("capslock"), 57}, {QStringLiteral("alt"), 58},
        {QStringLiteral("ctrl"), 59}, {QStringLiteral("right_shift"), 60},
        {QStringLiteral("right_alt"), 61}, {QStringLiteral("right_ctrl"), 62},
        // function keys
        {QStringLiteral("f1"), 122}, {QStringLiteral("f2"), 120}, {QStringLiteral("f3"), 99},
        {QStringLiteral("f4"), 118}, {QStringLiteral("f5"), 96}, {QStringLiteral("f6"), 97},
        {QStringLiteral("f7"), 98}, {QStringLiteral("f8"), 100}, {QStringLiteral("f9"), 101},
        {QStringLiteral("f10"), 109}, {QStringLiteral("f11"), 103}, {QStringLiteral("f12"), 111},
        {QStringLiteral("f13"), 105}, {QStringLiteral("f14"), 107}, {QStringLiteral("f15"), 113},
        {QStringLiteral("f16"), 106}, {QStringLiteral("f17"), 64}, {QStringLiteral("f18"), 79},
        {QStringLiteral("f19"), 80}, {QStringLiteral("f20"), 90},
        // volume
        {QStringLiteral("volumeup"), 72}, {QStringLiteral("volumedown"), 73},
        {QStringLiteral("volumemute"), 74},
    };
    return names;
}

std::optional<int> code(const QString &name)
{
    const auto &names = table();
    // Lower-casing the query lets "Shift" or "F5" find their entries; a name missing from the
    // table, such as mediaplay, gives nullopt rather than a code.
    auto it = names.constFind(name.toLower());
    if (it == names.constEnd())
        return std::nullopt;
    return *it;
}

QString shiftedSymbolBase(QChar c)
{
    // Twenty-one symbols, each mapped to the unshifted character on the same US key.
    static const QHash<QChar, QString> bases = {
        {u'!', QStringLiteral("1")}, {u'@', QStringLiteral("2")}, {u'#', QStringLiteral("3")},
        {u'$', QStringLiteral("4")}, {u'%', QStringLiteral("5")}, {u'^', QStringLiteral("6")},
        {u'&', QStringLiteral("7")}, {u'*', QStringLiteral("8")}, {u'(', QStringLiteral("9")},
        {u')', QStringLiteral("0")}, {u'_', QStringLiteral("-")}, {u'+', QStringLiteral("=")},
        {u'{', QStringLiteral("[")}, {u'}', QStringLiteral("]")}, {u'|', QStringLiteral("\\")},
        {u':', QStringLiteral(";")}, {u'"', QStringLiteral("'")}, {u'<', QStringLiteral(",")},
        {u'>', QStringLiteral(".")}, {u'?', QStringLiteral("/")}, {u'~', QStringLiteral("`")},
    };
    // QHash::value gives an empty QString for any character not listed, such as "a" or "1".
    return bases.value(c);
}

TypedKey typedKey(const QString &character)
{
    // Space and line break are matched before anything else, so they go out by name rather than as
    // raw characters.
    if (character == QLatin1String(" "))
        return {space, false};
    if (character == QLatin1String("\n"))
        return {enter, false};
    if (character.size() == 1) {
        const QChar c = character.front();
        // Shifted symbols are tried before capitals: "?" gives {"/", true} and "Q" gives {"q",
        // true}.
        if (QString base = shiftedSymbolBase(c); !base.isEmpty())
            return {base, true};
        // Only the ASCII capitals: the desktop's table has no other letters.
        if (c >= u'A' && c <= u'Z')
            return {QString(c.toLower()), true};
    }
    // Everything else passes through unshifted. That covers lower-case letters and digits, which
    // are table names themselves, as well as characters such as "é" and strings longer than one
    // character.
    return {character, false};
}

} // namespace tw::keys
