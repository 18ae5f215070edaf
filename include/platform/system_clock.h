// Library: platform.
// The system clock the time service sets.
//
// Every setting of the process's clock passes through one SystemClock. On
// the box it is settimeofday; with the simulated board (APPLIANCE_SIM=1)
// it is the simulation in src/sim/, which records the time and moves the
// process's wall clock (wallclock.h) instead of the machine's. Init
// installs the board's side with setSystemClock() before any task starts.
#pragma once
#include <cstdint>

class SystemClock {
public:
    virtual ~SystemClock() = default;
    // Sets the clock to seconds since the epoch plus microseconds
    // (0..999999): 0, or -1 with errno when it was not set (nothing
    // changed then).
    virtual int setTime(int64_t seconds, long microseconds) = 0;
};

// settimeofday (the default).
SystemClock& kernelSystemClock();
// The clock in use. setSystemClock(nullptr) returns to the kernel's. Set
// once at start-up, or by a test, before any task sets the time.
SystemClock& systemClock();
void setSystemClock(SystemClock* clock);
