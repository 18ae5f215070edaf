// Malloc arenas, trimming after bursts, and the stack pages of ended
// threads.
#include "heap.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace {

pthread_key_t g_stackKey;
pthread_once_t g_stackOnce = PTHREAD_ONCE_INIT;

// At the thread's end (the key's destructor runs at the bottom of its
// stack): the pages deeper than this frame are given back. The library
// keeps the stacks of ended threads for new ones; what they touched would
// otherwise stay resident.
void releaseStack(void*)
{
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return;
    void* base = nullptr;
    size_t size = 0;
    const int r = pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
    if (r != 0 || !base)
        return;
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t low = (uintptr_t(base) + page - 1) & ~(page - 1);
    char here;
    // A margin below this frame for the calls that follow it.
    const uintptr_t high = (uintptr_t(&here) - 2 * page) & ~(page - 1);
    if (high > low)
        madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
}

void makeStackKey()
{
    pthread_key_create(&g_stackKey, releaseStack);
}

}  // namespace

void heapLimitArenas()
{
    mallopt(M_ARENA_MAX, kHeapArenas);
}

void heapReleaseStackAtExit()
{
    pthread_once(&g_stackOnce, makeStackKey);
    pthread_setspecific(g_stackKey, &g_stackKey);
}

bool heapTrimDuty(int64_t now)
{
    // The free bytes the arenas held after the last trim.
    static size_t trimmedFree = 0;
    static int64_t last = 0;
    if (last != 0 && now - last < kHeapTrimTicks)
        return false;
    last = now;
    const struct mallinfo2 mi = mallinfo2();
    // A burst (the start-up too) has ended when much more lies free than
    // after the last trim; what is free stays counted after a trim.
    if (mi.fordblks < trimmedFree + size_t(kHeapSlack)) {
        if (mi.fordblks < trimmedFree)
            trimmedFree = mi.fordblks;
        return false;
    }
    malloc_trim(0);
    trimmedFree = mallinfo2().fordblks;
    return true;
}
