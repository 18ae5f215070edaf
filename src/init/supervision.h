// The supervision loop of the main thread and the orderly end after it.
#pragma once
#include <cstdint>

class SupervisionDuties;

// Runs until no task is left, or 500 ticks after the last stop signal.
// referenceTick: when the periodic duties count from. restartTick (0:
// none): when it is reached, the loop asks for the process's end as any
// shutdown request does (an essential service did not start; the start
// scripts start the process again). When no shutdown task can be made,
// the loop itself tells every task to end and stops waiting for them 500
// ticks later. Between passes it sleeps until the next duty is due or
// wakeSupervisor() is called.
void supervise(int64_t referenceTick, int64_t restartTick = 0);
// The loop's duties (main thread only); tests put their hooks in before
// supervise().
SupervisionDuties& supervisionDuties();
// In place of the loop when a stop came during the start-up's waits: asks
// every task started so far to finish and waits at most 0.5 s for them.
void endStartedTasks();
// Takes the system down after the loop; returns the exit code.
int orderlyEnd();
