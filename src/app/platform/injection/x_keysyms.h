#pragma once

// X keysyms for what the controller posts, shared by the backends that speak
// keysyms (XTest on X11, the RemoteDesktop portal on Wayland).

#include <QHash>
#include <QList>
#include <QString>
#include <QtGlobal>
#include <algorithm>

namespace tw::xkeys {

inline constexpr unsigned long noSymbol = 0;

// The keysym for a key table code, a character or a media name (noSymbol: none).
unsigned long forKeyCode(int keyCode);
unsigned long forCharacter(char32_t character);
// The keysym of a text that is one character (one code point), else noSymbol.
unsigned long forText(const QString &text);
unsigned long forName(const QString &name);

// The modifier keys a press with these flags is wrapped in, outermost first.
QList<unsigned long> modifiersFor(quint64 flags);

// Which modifiers went down with each key, so that its release lifts them
// again, innermost first. Key is whatever the backend presses: a keycode or
// a keysym.
template <typename Key>
class HeldModifiers {
public:
    void pressed(Key key, const QList<Key> &modifiers)
    {
        if (!modifiers.isEmpty())
            m_held.insert(key, modifiers);
    }
    QList<Key> released(Key key)
    {
        QList<Key> modifiers = m_held.take(key);
        std::reverse(modifiers.begin(), modifiers.end());
        return modifiers;
    }
    void clear() { m_held.clear(); }

private:
    QHash<Key, QList<Key>> m_held;
};

} // namespace tw::xkeys
