// Address space taken by task stacks: VmSize of the process before and
// with 40 waiting tasks, under the current stack limit (`ulimit -s`).
#include "task.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {
class Idle : public Task {
public:
    Idle() : Task("Idle") {}
    // The loop never leaves run, so each task, and the stack it was started with, stays alive
    // while VmSize is read.
    void run() override
    {
        for (;;)
            wait(-1);
    }
};

// Returns the number after "VmSize:" in /proc/self/status: std::stol skips the spaces and stops
// before the unit, so "VmSize:   12345 kB" gives 12345. Returns -1 if no such line is found.
long vmSizeKiB()
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, 7, "VmSize:") == 0)
            return std::stol(line.substr(7));
    return -1;
}
}  // namespace

int main()
{
    rlimit rl;
    getrlimit(RLIMIT_STACK, &rl);
    long before = vmSizeKiB();
    int stack = 0;
    for (int i = 0; i < 40; ++i) {
        Task* t = new Idle;
        t->start(0x8000);
        stack = t->stackSize();
    }
    usleep(200000);
    long after = vmSizeKiB();
    // Integer division: 10000 KiB before and 18000 KiB after print 200 KiB per task.
    std::printf("stack limit %s KiB, task stack %d KiB: VmSize %ld KiB before, %ld KiB with 40 tasks "
                "(%ld KiB per task)\n",
                rl.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(rl.rlim_cur / 1024).c_str(),
                stack / 1024, before, after, (after - before) / 40);
    Task::postAll(&pmFIN);
    usleep(200000);
    return 0;
}
