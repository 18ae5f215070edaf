#include "wallclock.h"
#include <atomic>
#include <cstdint>

namespace {
std::atomic<bool> g_fixed{false};
std::atomic<int64_t> g_fixedAt{0};
std::atomic<int64_t> g_offset{0};
}  // namespace

time_t wallNow()
{
    if (g_fixed.load(std::memory_order_acquire))
        return (time_t)g_fixedAt.load(std::memory_order_relaxed);
    return std::time(nullptr) + (time_t)g_offset.load(std::memory_order_relaxed);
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
    g_offset.store(seconds, std::memory_order_relaxed);
}

int64_t wallClockOffset()
{
    return g_offset.load(std::memory_order_relaxed);
}
