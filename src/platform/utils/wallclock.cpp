#include "wallclock.h"
#include <atomic>
#include <cstdint>

namespace {
std::atomic<bool> g_fixed{false};
std::atomic<int64_t> g_fixedAt{0};
// Nanoseconds: a clock set within a second keeps its fraction, so that it
// turns its seconds when the clock it was set to would.
std::atomic<int64_t> g_offsetNs{0};
constexpr int64_t kNsPerSecond = 1000000000;
}  // namespace

time_t wallNow()
{
    if (g_fixed.load(std::memory_order_acquire))
        return (time_t)g_fixedAt.load(std::memory_order_relaxed);
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t ns = int64_t(now.tv_nsec) + g_offsetNs.load(std::memory_order_relaxed);
    // Whole seconds, rounded down also below zero.
    int64_t seconds = ns / kNsPerSecond;
    if (ns % kNsPerSecond < 0)
        --seconds;
    return time_t(int64_t(now.tv_sec) + seconds);
}

bool wallLocal(time_t t, struct tm* out)
{
    return localtime_r(&t, out) != nullptr;
}

bool wallLocalNow(struct tm* out)
{
    return wallLocal(wallNow(), out);
}

bool wallUtcNow(struct tm* out)
{
    const time_t t = wallNow();
    return gmtime_r(&t, out) != nullptr;
}

void wallClockFix(time_t t)
{
    g_fixedAt.store((int64_t)t, std::memory_order_relaxed);
    g_fixed.store(true, std::memory_order_release);
}

void wallClockRelease()
{
    g_fixed.store(false, std::memory_order_release);
}

void setWallClockOffset(int64_t seconds)
{
    setWallClockOffsetNs(seconds * kNsPerSecond);
}

void setWallClockOffsetNs(int64_t nanoseconds)
{
    g_offsetNs.store(nanoseconds, std::memory_order_relaxed);
}

int64_t wallClockOffset()
{
    return g_offsetNs.load(std::memory_order_relaxed) / kNsPerSecond;
}
