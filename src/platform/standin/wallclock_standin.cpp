// STAND-IN until the shared wall clock exists: the same calls over the
// system clock, with the fixed second that tests set. Removed when the
// real wall clock lands.
#include "wallclock.h"
#include <atomic>
#include <cstdint>

namespace {
std::atomic<bool> g_fixed{false};
std::atomic<int64_t> g_fixedAt{0};
}  // namespace

time_t wallNow()
{
    return g_fixed.load() ? (time_t)g_fixedAt.load() : std::time(nullptr);
}

bool wallLocal(time_t t, struct tm* out)
{
    return localtime_r(&t, out) != nullptr;
}

bool wallLocalNow(struct tm* out)
{
    return wallLocal(wallNow(), out);
}

void wallClockFix(time_t t)
{
    g_fixedAt = (int64_t)t;
    g_fixed = true;
}

void wallClockRelease()
{
    g_fixed = false;
}
