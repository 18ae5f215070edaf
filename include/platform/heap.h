// Library: platform.
//
// The process's memory after bursts: how many malloc arenas its threads
// share, and giving back to the system what a burst of connections left
// free in them. Without this, dozens of connection threads get arenas of
// their own and the pages freed at the end of a burst stay resident in
// them. (An ended thread's stack needs nothing here: the C library gives
// back what lies deeper than 16 KiB below its last frame before it keeps
// the stack for a later thread.)
#pragma once
#include <cstdint>

// At most kHeapArenas malloc arenas for all threads. Called once at the
// start, before any thread exists.
void heapLimitArenas();

// Returns the free pages of every arena to the system (malloc_trim) once
// more than kHeapSlack bytes lie free beyond what lay free after the last
// trim (a burst, or the start-up, has ended); looks at most once per
// kHeapTrimTicks, now being the current tick. From one thread (the
// supervisor's loop). True when it trimmed.
bool heapTrimDuty(int64_t now);


constexpr int kHeapArenas = 2;
constexpr int64_t kHeapTrimTicks = 500;  // 5 s
constexpr long kHeapSlack = 128 * 1024;
