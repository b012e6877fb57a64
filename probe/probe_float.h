#pragma once

#include <cstdint>

// Views the 32 bits of `value` as a float and prints one fixed line.
//
// Every call in the source must stay a real call with its argument passed by value, at any
// optimisation level: the function is never inlined, and under GCC it is also kept out of
// inter-procedural changes (no clones specialised on the argument, no dropped parameter).
// clang has no such attribute; there the external linkage and the separate unit suffice.
#if defined(__clang__)
[[gnu::noinline]] void ProbeFloat(int32_t value);
#else
[[gnu::noinline, gnu::noipa]] void ProbeFloat(int32_t value);
#endif
