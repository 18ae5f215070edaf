/*
 * Writes client-caused log lines to the console, at most one per kind per interval in each thread;
 * the next line written carries the count dropped since then, taken from that thread's limiter for
 * the kind.
 */
#include "applog.h"
#include "clientlog.h"

#include <time.h>

#include <cstdarg>
#include <cstdio>

namespace {
int64_t monotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One client task per thread: its limiters.
thread_local LineLimiter t_limiters[int(ClientLine::Count)];
}  // namespace

bool LineLimiter::allow(int64_t nowMs, int* suppressed)
{
    // The first call always passes; with 1000 ms, calls at 0, 400 and 1000 write, drop, then write
    // with *suppressed 1.
    if (any_ && nowMs - last_ < interval_) {
        ++suppressed_;
        return false;
    }
    any_ = true;
    last_ = nowMs;
    *suppressed = suppressed_;
    suppressed_ = 0;
    return true;
}

void clientLog(ClientLine kind, const char* format, ...)
{
    int k = int(kind);
    // Kinds outside the enum, Count included, are dropped before they index the limiter array.
    if (k < 0 || k >= int(ClientLine::Count))
        return;
    int suppressed = 0;
    if (!t_limiters[k].allow(monotonicMs(), &suppressed))
        return;
    char line[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (suppressed > 0)
        LOGF_INFO("usbsrv", kLogConsole, "%s (%d more like it suppressed)", line, suppressed);
    else
        LOGF_INFO("usbsrv", kLogConsole, "%s", line);
}
