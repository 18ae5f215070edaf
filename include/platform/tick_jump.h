// Library: platform.
// Moving the process tick clock (ticks.h) on: the simulated board's jump,
// for timed duties.
#pragma once
#include <cstdint>

// Moves the tick clock on by ticks, whether it reads the GPIO driver's
// counter or the process clock. Thread-safe.
void jumpTicks(int64_t ticks);
