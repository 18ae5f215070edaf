// The appliance process: crash accounting, start-up, supervision, end.
#include "crash_accounting.h"
#include "heap.h"
#include "../sim/sd_mounter.h"
#include "simboard.h"
#include "signals.h"
#include "startup.h"
#include "supervision.h"
#include "supervision_duties.h"
#include "supervisor.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

int main(int, char**, char**)
{
    // Lines reach the start scripts' log as they are written.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // TZ is defined here, while no other thread exists: the time task only
    // overwrites it later, so the environment's array never moves under a
    // thread formatting a local time.
    if (!std::getenv("TZ"))
        setenv("TZ", "UTC0", 1);
    const char* kickOff = std::getenv("KickOff");
    // The millisecond clock is reset here.
    // The only place the mask is set: every file is created with an
    // explicit mode from here on.
    umask(077);
    // Before the first thread: its arena is one of the few.
    heapLimitArenas();
    installSignalHandlers();
    // The board, real or simulated, goes into core's seams before anything
    // opens a device.
    selectBoard();
    // The simulated card is mounted in a mount namespace of the process's
    // own, made while no other thread runs.
    if (simBoard())
        chooseSdMounter();
    KickOff = kickOff ? std::atoi(kickOff) : -1;
    accountCrashes();
    int64_t reference = 0;
    int64_t restartAt = 0;
    if (startUp(&reference, &restartAt))
        supervise(reference, restartAt);
    else
        endStartedTasks();
    stopStartedServices();
    // A task that outlived the stop limit may still run: the process then
    // ends without the exit-time clean-ups (see endProcess).
    endProcess(orderlyEnd());
}
