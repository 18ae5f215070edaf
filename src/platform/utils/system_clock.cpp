// The kernel's system clock.
#include "system_clock.h"

#include <sys/time.h>

#include <atomic>
#include <cerrno>

// Time servers count seconds to 2106; the clock and every time text take
// them as time_t. A 32-bit target builds with -D_TIME_BITS=64
// -D_FILE_OFFSET_BITS=64 (glibc 2.34 or later).
static_assert(sizeof(time_t) >= 8, "a 64-bit time_t is needed: build with -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64");

namespace {
class KernelClock : public SystemClock {
public:
    int setTime(int64_t seconds, long microseconds) override
    {
        timeval tv;
        tv.tv_sec = time_t(seconds);
        if (int64_t(tv.tv_sec) != seconds) {
            errno = EOVERFLOW;
            return -1;
        }
        tv.tv_usec = suseconds_t(microseconds);
        return settimeofday(&tv, nullptr);
    }
};

std::atomic<SystemClock*> g_clock{nullptr};
}  // namespace

SystemClock& kernelSystemClock()
{
    static KernelClock clock;
    return clock;
}

SystemClock& systemClock()
{
    SystemClock* c = g_clock.load();
    return c ? *c : kernelSystemClock();
}

void setSystemClock(SystemClock* clock)
{
    g_clock.store(clock);
}
