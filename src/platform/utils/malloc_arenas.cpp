#include "malloc_arenas.h"

#include <malloc.h>

bool limitMallocArenas()
{
    return mallopt(M_ARENA_MAX, kMallocArenas) == 1;
}
