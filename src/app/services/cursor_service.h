#pragma once

namespace tw {

// Replaces the desktop cursor while a phone is connected. Neither this
// platform nor macOS lets an application swap the system-wide cursor, so the
// operations keep the choice and change nothing on screen.
class CursorService {
public:
    // Re-applies the choice for the current connection state.
    static void apply(bool useCustomCursor, bool phoneConnected);
    // Puts the system cursor back.
    static void restore();

    static bool customCursorActive();
};

} // namespace tw
