#pragma once

// A broken invariant is a finding like a crash: report it and abort, so
// libFuzzer keeps the input.

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                          \
    do {                                                                                          \
        if (!(cond)) {                                                                            \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond);   \
            std::abort();                                                                         \
        }                                                                                         \
    } while (0)
