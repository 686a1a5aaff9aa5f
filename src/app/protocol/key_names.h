#pragma once

#include <QHash>
#include <QString>
#include <optional>

namespace tw::keys {

// The key names of the input protocol: what the phone's tools send in a "k"
// event and what the desktop injects. Lower-case names to the virtual key
// codes of the original keyboard layout.
const QHash<QString, int> &table();
// The code of a name in any letter case; none for a name outside the table.
std::optional<int> code(const QString &name);

// Names the phone's tools send by themselves (the rest come from the table
// or are typed characters).
inline const QString tab = QStringLiteral("tab");
inline const QString escape = QStringLiteral("escape");
inline const QString enter = QStringLiteral("enter");
inline const QString backspace = QStringLiteral("backspace");
inline const QString space = QStringLiteral("space");
inline const QString volumeUp = QStringLiteral("volumeup");
inline const QString volumeDown = QStringLiteral("volumedown");
inline const QString volumeMute = QStringLiteral("volumemute");
// Media keys: no entry in the table; the injector presses them by name.
inline const QString mediaPlay = QStringLiteral("mediaplay");
inline const QString mediaNext = QStringLiteral("medianext");
inline const QString mediaPrev = QStringLiteral("mediaprev");
inline const QString shift = QStringLiteral("shift");

// The key typed with Shift held to give a shifted symbol of the US layout
// ("!" is Shift and "1"); empty for any other character.
QString shiftedSymbolBase(QChar c);

// How one typed character goes out as keys: a key name, and whether Shift is
// held around its press. The shifted symbols and the capitals A to Z travel
// as Shift plus their base key, a space and a line break by name, anything
// else as the character itself (the desktop types what its table lacks).
struct TypedKey {
    QString key;
    bool shift = false;
    friend bool operator==(const TypedKey &, const TypedKey &) = default;
};
TypedKey typedKey(const QString &character);

} // namespace tw::keys
