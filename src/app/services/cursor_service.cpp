#include "services/cursor_service.h"

namespace tw {

namespace {
bool g_active = false;
} // namespace

void CursorService::apply(bool useCustomCursor, bool phoneConnected) { g_active = useCustomCursor && phoneConnected; }

void CursorService::restore() { g_active = false; }

bool CursorService::customCursorActive() { return g_active; }

} // namespace tw
