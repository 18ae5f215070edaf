#include "guess_delay.h"

#include <cstring>

namespace {
constexpr int64_t kTicksPerSecond = 100;

// The wait after the given number of failures: none before kFreeFailures,
// then 2 s, doubling per failure up to the limit.
int delayFor(int failures)
{
    if (failures < GuessDelay::kFreeFailures)
        return 0;
    const int steps = failures - GuessDelay::kFreeFailures + 1;
    if (steps >= 6)
        return GuessDelay::kMaxDelaySeconds;
    const int d = 1 << steps;
    return d < GuessDelay::kMaxDelaySeconds ? d : GuessDelay::kMaxDelaySeconds;
}
}  // namespace

IpAddr GuessDelay::sourceOf(const IpAddr& from)
{
    if (from.isV6() && from.ipv4() && from.v6[10] == 0xff && from.v6[11] == 0xff)
        return IpAddr(from.ipv4());
    if (from.family == AF_INET)
        return IpAddr(from.v4);
    if (from.isV6()) {
        IpAddr::V6Bytes b{};
        std::memcpy(b.b, from.v6, 8);
        return IpAddr(b);
    }
    return IpAddr();
}

std::string GuessDelay::sourceText(const IpAddr& from)
{
    const IpAddr s = sourceOf(from);
    if (!s.family)
        return "----";
    return s.isV6() ? std::string(s.text()) + "/64" : std::string(s.text());
}

bool GuessDelay::Key::operator==(const Key& o) const
{
    return account == o.account && std::memcmp(b, o.b, sizeof b) == 0;
}

bool GuessDelay::keyOf(const IpAddr& from, int account, Key* out)
{
    const IpAddr s = sourceOf(from);
    *out = Key{};
    out->account = account;
    if (s.family == AF_INET) {
        out->b[10] = out->b[11] = 0xff;
        std::memcpy(out->b + 12, &s.v4, 4);
    } else if (s.family == AF_INET6) {
        std::memcpy(out->b, s.v6, 8);
    } else {
        return false;
    }
    return true;
}

GuessDelay::Entry* GuessDelay::findLocked(const Key& key, int64_t now)
{
    for (Entry& e : entries_) {
        if (!e.used)
            continue;
        // Quiet long enough: the count starts again.
        if (now - e.lastFailure > int64_t(kForgetSeconds) * kTicksPerSecond) {
            e.used = false;
            continue;
        }
        if (e.key == key)
            return &e;
    }
    return nullptr;
}

GuessDelay::Entry* GuessDelay::freeLocked(int64_t now)
{
    for (Entry& e : entries_)
        if (!e.used || now - e.lastFailure > int64_t(kForgetSeconds) * kTicksPerSecond)
            return &e;
    return nullptr;
}

GuessDelay::Entry* GuessDelay::weakestLocked()
{
    Entry* w = &entries_[0];
    for (Entry& e : entries_)
        if (e.failures < w->failures || (e.failures == w->failures && e.lastFailure < w->lastFailure))
            w = &e;
    return w;
}

int GuessDelay::waitSeconds(const IpAddr& from, int account, int64_t now)
{
    Key key;
    if (!keyOf(from, account, &key))
        return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    const Entry* e = findLocked(key, now);
    // Not counted while the table is full: as long as the count whose
    // place it would take.
    if (!e && !freeLocked(now))
        e = weakestLocked();
    if (!e || now >= e->waitUntil)
        return 0;
    // Rounded up: "wait 0 seconds" is never said.
    return int((e->waitUntil - now + kTicksPerSecond - 1) / kTicksPerSecond);
}

GuessDelay::Failure GuessDelay::failed(const IpAddr& from, int account, int64_t now)
{
    Failure f;
    // A request with no peer address (none arrives over the network) is
    // counted nowhere.
    Key key;
    if (!keyOf(from, account, &key))
        return f;
    std::lock_guard<std::mutex> lock(mutex_);
    Entry* e = findLocked(key, now);
    int before = e ? e->failures : 0;
    bool carried = false;
    if (!e) {
        e = freeLocked(now);
        if (e) {
            *e = Entry();
            fullLogged_ = false;
        } else {
            // The table is full: the weakest count makes room and goes on
            // under the newcomer.
            e = weakestLocked();
            const int failures = e->failures;
            *e = Entry();
            e->failures = failures;
            carried = true;
        }
        e->key = key;
        e->used = true;
    }
    ++e->failures;
    e->lastFailure = now;
    f.failures = e->failures;
    f.waitSeconds = delayFor(e->failures);
    e->waitUntil = now + int64_t(f.waitSeconds) * kTicksPerSecond;
    if (carried) {
        // Sources that take carried counts share one episode until the
        // table has room again.
        f.episodeStarts = f.waitSeconds > 0 && !fullLogged_;
        if (f.episodeStarts)
            fullLogged_ = true;
    } else {
        f.episodeStarts = before < kFreeFailures && e->failures >= kFreeFailures;
    }
    return f;
}

void GuessDelay::succeeded(const IpAddr& from, int account)
{
    Key key;
    if (!keyOf(from, account, &key))
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (Entry& e : entries_)
        if (e.used && e.key == key)
            e.used = false;
}

void GuessDelay::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (Entry& e : entries_)
        e.used = false;
    fullLogged_ = false;
}
