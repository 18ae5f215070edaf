// Parked task threads: a fixed set of entries under one lock, each with its
// own condition variable (a hand-over wakes exactly its thread).
#include "thread_park.h"

#include <cstring>
#include <ctime>

namespace threadpark {
namespace {

// Each entry belongs to one parked thread and is guarded by g_lock: reserve sets taken, handOver
// fills next, and wait clears both, so an entry goes free again in every case.
struct Entry {
    bool taken = false;      // a thread reserved it
    const char* kind = nullptr;
    size_t stack = 0;
    pthread_t thread{};
    Task* next = nullptr;    // handed over, not yet picked up
    // Each entry has its own condition variable, so the signal in handOver wakes only the thread
    // that owns the entry.
    pthread_cond_t cond;
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t g_condsOnce = PTHREAD_ONCE_INIT;
Entry g_entries[kEntries];

// Runs once, from reserve or handOver. It sets the conditions on CLOCK_MONOTONIC so that the
// absolute deadline wait computes is measured on the same clock.
void initConds()
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    for (Entry& e : g_entries)
        pthread_cond_init(&e.cond, &attr);
    pthread_condattr_destroy(&attr);
}

}  // namespace

int reserve(const char* kind, size_t stack)
{
    pthread_once(&g_condsOnce, initConds);
    pthread_mutex_lock(&g_lock);
    // Takes the first free entry; when all kEntries are taken, found stays -1.
    int found = -1;
    for (int i = 0; i < kEntries; ++i)
        if (!g_entries[i].taken) {
            Entry& e = g_entries[i];
            e.taken = true;
            e.kind = kind;
            e.stack = stack;
            // The thread is recorded so that handOver can tell its caller which thread took the
            // task.
            e.thread = pthread_self();
            e.next = nullptr;
            found = i;
            break;
        }
    pthread_mutex_unlock(&g_lock);
    return found;
}

Task* wait(int entry, int ms)
{
    if (entry < 0 || entry >= kEntries)
        return nullptr;
    timespec until;
    // For example, ms = 1500 at 10.8 s gives 11 s and 1.3e9 ns, and the carry below turns that
    // into 12.3 s.
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += long(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        ++until.tv_sec;
        until.tv_nsec -= 1000000000L;
    }
    Entry& e = g_entries[entry];
    pthread_mutex_lock(&g_lock);
    // The loop absorbs spurious wakeups. After a timeout, next is checked again, so a task handed
    // over just before the lock was retaken is still returned.
    while (!e.next)
        if (pthread_cond_timedwait(&e.cond, &g_lock, &until) != 0 && !e.next)
            break;
    Task* next = e.next;
    e.next = nullptr;
    // The entry is released under the same lock handOver checks, so after a timeout no late
    // hand-over can target it.
    e.taken = false;
    e.kind = nullptr;
    pthread_mutex_unlock(&g_lock);
    return next;
}

bool handOver(Task* t, const char* kind, size_t stack, pthread_t* thread)
{
    pthread_once(&g_condsOnce, initConds);
    pthread_mutex_lock(&g_lock);
    bool done = false;
    for (Entry& e : g_entries)
        if (e.taken && !e.next && e.stack == stack && e.kind && std::strcmp(e.kind, kind) == 0) {
            e.next = t;
            *thread = e.thread;
            pthread_cond_signal(&e.cond);
            done = true;
            break;
        }
    pthread_mutex_unlock(&g_lock);
    return done;
}

}  // namespace threadpark
