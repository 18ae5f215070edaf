// Library: sim.
// The simulated board's system clock (APPLIANCE_SIM=1).
//
// The machine's clock is never set. Every setTime appends one line
// "<seconds> <microseconds> <ticks>" (the tick clock at the call) to
// simPath("clock") and moves the process's wall clock (setWallClockOffset)
// so that wallNow() reads the new time from then on: the time texts, logs
// and key schedules follow it. The millisecond clock (msClock) keeps
// reading the machine's clock. Thread-safe.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class SystemClock;

SystemClock& simSystemClock();

// One recorded setting.
struct SimClockSet {
    int64_t seconds;
    long microseconds;
    int64_t ticks;
};
// The settings recorded in the file at path, oldest first (tests).
std::vector<SimClockSet> readSimClockRecord(const std::string& path);
