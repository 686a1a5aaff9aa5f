#pragma once

// Key pairs for both ends of TLS connections in tests, made once per test
// program (making one takes a moment).

#include "security/identity.h"

namespace tw::test {

struct TestKeys {
    static const Identity &desktop()
    {
        static const Identity id = Identity::generate(QStringLiteral("test desktop"));
        return id;
    }
    static const Identity &phone()
    {
        static const Identity id = Identity::generate(QStringLiteral("test phone"));
        return id;
    }
    // Neither the paired phone nor the paired desktop.
    static const Identity &stranger()
    {
        static const Identity id = Identity::generate(QStringLiteral("stranger"));
        return id;
    }
};

} // namespace tw::test
