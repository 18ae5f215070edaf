// Parked task threads: a thread whose last task ended waits here a while
// for the next task of its kind, so that a task started soon after runs
// without a thread being made (see Task::parkKind()).
//
// All functions are safe from any thread; the pool has its own lock, taken
// after Task::tasks_mutex when both are held (never the other way round).
#pragma once
#include <pthread.h>
#include <cstddef>

class Task;

namespace threadpark {

constexpr int kEntries = 8;

// Reserves a place for the calling thread before its task is deleted (a
// task started meanwhile already finds it): the entry, or -1 when all are
// taken (the thread ends).
int reserve(const char* kind, size_t stack);
// Waits on the reserved entry up to ms for a task handed over; the task,
// or null when the time ran out (the entry is free again either way).
Task* wait(int entry, int ms);
// Hands t to a parked thread of kind with exactly this stack size: true,
// and *thread set to it, when one took it.
bool handOver(Task* t, const char* kind, size_t stack, pthread_t* thread);

}  // namespace threadpark
