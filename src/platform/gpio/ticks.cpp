// The process tick clock.
#include "ticks.h"
#include <ctime>
#include <mutex>

// Hundredths of a second on CLOCK_MONOTONIC since the first call, which fixes the base once and so
// returns 0.
int64_t getTicks()
{
    static std::once_flag once;
    static int64_t base;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    int64_t now = int64_t(ts.tv_sec) * 100 + ts.tv_nsec / 10000000;
    std::call_once(once, [now] { base = now; });
    return now - base;
}
