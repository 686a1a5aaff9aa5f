#pragma once

namespace tw {
// libsodium must be initialised once before use; safe to call often.
void ensureSodium();
}
