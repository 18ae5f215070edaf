/*
 * Keeps a mutex-guarded list of connections, one per request pointer, with socket, peer and start
 * tick. headWaitBegin adds or refreshes an entry, headWaitEnd drops it, headWaitEvict shuts down
 * the longest waiter (optionally of one peer) once it has waited long enough, and headWaitOldest
 * reports that waiter's start tick or -1.
 */
#include "head_wait.h"

#include <sys/socket.h>

#include <mutex>
#include <vector>

namespace {
struct Waiter {
    const void* request;
    int fd;
    IpAddr peer;
    int64_t since;
};

std::mutex g_mutex;
std::vector<Waiter> g_waiters;

// The longest waiter (of onlyPeer when given); end() when none.
std::vector<Waiter>::iterator oldestLocked(const IpAddr* onlyPeer)
{
    auto best = g_waiters.end();
    for (auto it = g_waiters.begin(); it != g_waiters.end(); ++it) {
        if (onlyPeer && !(it->peer == *onlyPeer))
            continue;
        // Strict less-than keeps the earliest-listed entry among equal start ticks.
        if (best == g_waiters.end() || it->since < best->since)
            best = it;
    }
    return best;
}
}  // namespace

void headWaitBegin(const void* request, int fd, const IpAddr& peer, int64_t now)
{
    // A negative fd is never listed, so eviction never shuts down an invalid socket.
    if (fd < 0)
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    // A repeated begin for the same request restarts its wait instead of adding a duplicate.
    for (Waiter& w : g_waiters)
        if (w.request == request) {
            w = {request, fd, peer, now};
            return;
        }
    g_waiters.push_back({request, fd, peer, now});
}

void headWaitEnd(const void* request)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto it = g_waiters.begin(); it != g_waiters.end(); ++it)
        if (it->request == request) {
            g_waiters.erase(it);
            return;
        }
}

bool headWaitEvict(int64_t now, int64_t minTicks, const IpAddr* onlyPeer, IpAddr* peer,
                   int64_t* waitedTicks)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto it = oldestLocked(onlyPeer);
    // Example: since 100, now 150, minTicks 60 gives 50 < 60, so nothing is evicted.
    if (it == g_waiters.end() || now - it->since < minTicks)
        return false;
    // The task reads the end of its input (a handshake fails) and ends;
    // it closes the socket itself.
    ::shutdown(it->fd, SHUT_RDWR);
    *peer = it->peer;
    *waitedTicks = now - it->since;
    g_waiters.erase(it);
    return true;
}

int64_t headWaitOldest(const IpAddr* onlyPeer)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto it = oldestLocked(onlyPeer);
    return it == g_waiters.end() ? -1 : it->since;
}
