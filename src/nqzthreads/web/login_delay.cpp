#include "login_delay.h"

LoginDelay g_loginDelay;

namespace {
constexpr int64_t kTicksPerSecond = 100;

// The wait after the given number of failures: none before kFreeFailures,
// then 2 s, doubling per failure up to the limit.
int delayFor(int failures)
{
    if (failures < LoginDelay::kFreeFailures)
        return 0;
    const int steps = failures - LoginDelay::kFreeFailures + 1;
    if (steps >= 6)
        return LoginDelay::kMaxDelaySeconds;
    const int d = 1 << steps;
    return d < LoginDelay::kMaxDelaySeconds ? d : LoginDelay::kMaxDelaySeconds;
}
}  // namespace

LoginDelay::Source* LoginDelay::findLocked(const IpAddr& from, int64_t now)
{
    if (!from.family)
        return nullptr;
    for (Source& s : sources_) {
        if (!s.used || !(s.addr == from))
            continue;
        // Quiet long enough: the count starts again.
        if (now - s.lastFailure > int64_t(kForgetSeconds) * kTicksPerSecond) {
            s.used = false;
            return nullptr;
        }
        return &s;
    }
    return nullptr;
}

int LoginDelay::waitSeconds(const IpAddr& from, int64_t now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Source* s = findLocked(from, now);
    if (!s || now >= s->waitUntil)
        return 0;
    // Rounded up: "wait 0 seconds" is never said.
    return int((s->waitUntil - now + kTicksPerSecond - 1) / kTicksPerSecond);
}

LoginDelay::Failure LoginDelay::failed(const IpAddr& from, int64_t now)
{
    Failure f;
    // A request with no peer address (none arrives over the network) is
    // counted nowhere.
    if (!from.family)
        return f;
    std::lock_guard<std::mutex> lock(mutex_);
    Source* s = findLocked(from, now);
    if (!s) {
        // A free record, else the one that failed longest ago.
        for (Source& c : sources_) {
            if (!c.used) {
                s = &c;
                break;
            }
            if (!s || c.lastFailure < s->lastFailure)
                s = &c;
        }
        *s = Source();
        s->addr = from;
        s->used = true;
    }
    ++s->failures;
    s->lastFailure = now;
    f.failures = s->failures;
    f.waitSeconds = delayFor(s->failures);
    f.episodeStarts = s->failures == kFreeFailures;
    s->waitUntil = now + int64_t(f.waitSeconds) * kTicksPerSecond;
    return f;
}

void LoginDelay::succeeded(const IpAddr& from)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (Source& s : sources_)
        if (s.used && s.addr == from)
            s.used = false;
}

void LoginDelay::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (Source& s : sources_)
        s.used = false;
}
