// Malloc arenas and trimming after bursts.
#include "heap.h"

#include <malloc.h>

#include <cstdint>

void heapLimitArenas()
{
    mallopt(M_ARENA_MAX, kHeapArenas);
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
