#pragma once

#include <QString>

namespace tw {

// Replaces the desktop's standard arrow cursor with the product's pointer while
// a phone is connected. On X11, XFixes swaps every cursor that the desktop's
// programs created under the arrow's names, and fresh copies of the theme's
// arrows go back afterwards. Elsewhere (macOS, Wayland, no display) there is
// no way to do it and isAvailable() says so, so the screen leaves the switch out.
class CursorService {
public:
    // Whether this session lets us replace the cursor (decided once).
    static bool isAvailable();
    // Why not, when isAvailable() is false.
    static QString unavailableReason();

    // Re-applies the choice for the current connection state.
    static void apply(bool useCustomCursor, bool phoneConnected);
    // Puts the system cursor back.
    static void restore();

    static bool customCursorActive();
};

} // namespace tw
