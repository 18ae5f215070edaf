// The supervision loop of the main thread and the orderly end after it.
#pragma once
#include <cstdint>

// Occupied slots of the task table.
int countLiveTasks();
// Runs until no task is left, or 500 ticks after the last stop signal.
// referenceTick: when the periodic duties count from.
void supervise(int64_t referenceTick);
// Takes the system down after the loop; returns the exit code.
int orderlyEnd();
