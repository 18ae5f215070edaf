// Library: platform.
// The process tick clock: 1/100 s since the first reading.
#pragma once
#include <cstdint>

// Ticks since the first reading of the process (the first call returns 0).
int64_t getTicks();

// Milliseconds of CLOCK_MONOTONIC. Safe in a signal handler.
int64_t monotonicMs();
