// The table of parsed templates, keyed by path and checked against the
// file's identity.
#include "template_cache.h"
#include "fileutil.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <unordered_map>

namespace {

// One cached file: the identity it had when read, the shared parse, and the time of its last
// identity check, which templateCacheFind and templateCacheStore set and templateCacheRecent
// reads.
struct Entry {
    FileIdentity identity;
    TemplatePtr tpl;
    long long checkedAt;  // monotonic nanoseconds of the last identity check
};

long long monotonicNanos()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The monotonic clock keeps a wall-clock step from aging or refreshing entries; 3 s and 5 ns
    // give 3000000005.
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

struct Cache {
    std::mutex mutex;
    std::unordered_map<std::string, Entry> entries;  // under mutex
    // The sum of tpl->size() over all entries, which is kept in step by every store and clear.
    long bytes = 0;                                  // under mutex
};

// Never destroyed: detached connection threads may still look up while
// the process ends.
Cache& cache()
{
    static Cache* c = new Cache;
    return *c;
}

// True when the file was changed recently enough that a further change
// could keep its modification time.
bool unsettled(const struct stat& st)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // For example, with now at 100 and an mtime of 99, 1 < 2 makes the file unsettled. An mtime in
    // the future gives a negative difference and counts as unsettled too.
    return long(now.tv_sec) - long(st.st_mtim.tv_sec) < kTemplateSettleSeconds;
}

}  // namespace

TemplatePtr templateCacheFind(const std::string& path, const struct stat& st)
{
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    const auto it = c.entries.find(path);
    // A mismatched entry is left in place; the caller reads the file again and its store replaces
    // the entry.
    if (it == c.entries.end() || !(it->second.identity == FileIdentity(st)))
        return nullptr;
    // Refreshing the check time lets templateCacheRecent serve this path without a stat for
    // another kTemplateCheckNanos.
    it->second.checkedAt = monotonicNanos();
    return it->second.tpl;
}

TemplatePtr templateCacheRecent(const std::string& path)
{
    const long long now = monotonicNanos();
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    const auto it = c.entries.find(path);
    if (it == c.entries.end() || now - it->second.checkedAt >= kTemplateCheckNanos)
        return nullptr;
    return it->second.tpl;
}

void templateCacheStore(const std::string& path, const struct stat& st, TemplatePtr tpl)
{
    // Null, oversized or still-changing templates are returned to the caller but never kept.
    if (!tpl || long(tpl->size()) > kMaxCachedTemplate || unsettled(st))
        return;
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    const auto it = c.entries.find(path);
    if (it != c.entries.end()) {
        // The old size is taken off before the erase so that bytes stays the sum of what remains.
        c.bytes -= long(it->second.tpl->size());
        c.entries.erase(it);
    }
    // The whole table is dropped rather than single entries: with 1.9 MiB held and 200 KiB added,
    // the total exceeds 2 MiB, so the new entry is stored alone.
    if (c.bytes + long(tpl->size()) > kMaxCachedTemplateBytes) {
        c.entries.clear();
        c.bytes = 0;
    }
    c.bytes += long(tpl->size());
    c.entries.emplace(path, Entry{FileIdentity(st), std::move(tpl), monotonicNanos()});
}

TemplatePtr templateRead(int fd, const struct stat& st)
{
    std::string text;
    long want = long(st.st_size);
    if (want > kMaxTemplateFile)
        want = kMaxTemplateFile;
    text.resize(size_t(want));
    size_t got = 0;
    while (got < text.size()) {
        // pread reads by offset, leaving the descriptor's position alone. EINTR retries, an error
        // gives null, and an early end keeps what was read.
        const ssize_t n = ::pread(fd, &text[got], text.size() - got, off_t(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return nullptr;
        if (n == 0)
            break;
        got += size_t(n);
    }
    text.resize(got);
    return std::make_shared<const ParsedTemplate>(std::move(text));
}

TemplatePtr templateLoad(const char* path, int fd, const struct stat& st)
{
    // A null or empty path is neither looked up nor stored.
    if (path && *path) {
        if (TemplatePtr hit = templateCacheFind(path, st))
            return hit;
    }
    TemplatePtr tpl = templateRead(fd, st);
    if (tpl && path && *path)
        templateCacheStore(path, st, tpl);
    return tpl;
}

void templateCacheClear()
{
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.entries.clear();
    c.bytes = 0;
}

void templateCacheExpireChecks()
{
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    for (auto& e : c.entries)
        e.second.checkedAt -= kTemplateCheckNanos;
}

size_t templateCacheEntries()
{
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.entries.size();
}
