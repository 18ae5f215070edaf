// STAND-IN until the task framework exists: the process has no tasks, so
// every caller runs as a plain thread and task messages go nowhere.
// Removed when the task framework lands.
#include "task.h"
#include "ticks.h"
#include <ctime>

Task* Task::current() { return nullptr; }
int Task::currentId() { return 0; }
const char* Task::currentName() { return "main"; }
int Task::postById(int, PipeMsg*) { return -1; }
int Task::wait(int64_t, int) { return 0; }

int64_t getTicks()
{
    static timespec start = [] {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return t;
    }();
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 100 + (now.tv_nsec - start.tv_nsec) / 10000000;
}

Task::~Task() {}
void Task::finish() {}
unsigned Task::msgHdlr(PipeMsg* msg) { return msg ? msg->flags : 0; }
int Task::post(PipeMsg*) { return -1; }
