// STAND-IN until the task framework lands: the tick clock and the calls on
// the current task that the utilities use. Outside tasks only.
#include "task.h"
#include "ticks.h"
#include <time.h>

int64_t getTicks()
{
    static int64_t first = -1;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    int64_t now = (int64_t)ts.tv_sec * 100 + ts.tv_nsec / 10000000;
    if (first < 0)
        first = now;
    return now - first;
}

Task* Task::current() { return nullptr; }
const char* Task::currentName() { return "NoTask"; }
int Task::wait(int64_t, int) { return 0; }
