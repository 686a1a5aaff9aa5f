#include "security/sodium_init.h"

#include <sodium.h>
#include <cstdlib>

namespace tw {

void ensureSodium()
{
    static const bool ready = [] {
        // Fails only without a source of randomness: nothing here is safe then.
        if (sodium_init() < 0)
            std::abort();
        return true;
    }();
    (void)ready;
}

} // namespace tw
