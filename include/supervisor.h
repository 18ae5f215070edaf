// Library: platform.
// Process state of the supervisor, read and written across the process.
#pragma once
#include <atomic>
#include <cstdint>

// "KickOff" from the environment: 0 cold start, -1 unset, else warm restart.
extern int KickOff;
// Crashes since the state files were created (this start included).
extern int crashes;
// True when the previous run ended in order.
extern bool shutdownOk;
// Shutdown requests; any code that wants the process to end increments it.
extern std::atomic<int> shutDowns;
// SIGINT signals received.
extern std::atomic<int> sigInts;
// Tick of the last SIGINT or SIGTERM; 0 = none.
extern int64_t signalTick;
// Passes of the supervision loop.
extern int loopCount;
