// Library: platform.
// The wall clock every local-time use of the process reads. Tests fix it to
// a known second; otherwise it is the system clock, moved by the offset the
// simulated board's clock sets (0 on the box).
#pragma once
#include <cstdint>
#include <ctime>

// Seconds since the epoch.
time_t wallNow();
// Local broken-down time of t; false when t cannot be broken down.
bool wallLocal(time_t t, struct tm* out);
// Local broken-down time of wallNow().
bool wallLocalNow(struct tm* out);
// UTC broken-down time of wallNow().
bool wallUtcNow(struct tm* out);

// The simulated system clock only: from now on wallNow() is the system
// clock plus seconds (plus nanoseconds: the second turns when that of the
// clock set would).
void setWallClockOffset(int64_t seconds);
void setWallClockOffsetNs(int64_t nanoseconds);
int64_t wallClockOffset();

// Tests only: fix the clock at t, or return to the system clock.
void wallClockFix(time_t t);
void wallClockRelease();
