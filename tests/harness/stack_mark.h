// The harnesses' stack high-water mark of one task: the bytes of its
// thread's stack that were ever touched, found by scanning the stack from
// its far end for the first byte that is no longer zero. -1 when no task of
// that name runs or the table cannot be locked. Takes the task table lock.
#pragma once
#include "task.h"

#include <pthread.h>

#include <cstring>

inline long taskStackMark(const char* name)
{
    if (!Task::lockTable())
        return -1;
    long mark = -1;
    for (Task* t : Task::tasks) {
        if (!t || std::strcmp(t->name(), name) != 0)
            continue;
        pthread_attr_t attr;
        void* base = nullptr;
        size_t size = 0;
        if (pthread_getattr_np(t->thread(), &attr) == 0) {
            pthread_attr_getstack(&attr, &base, &size);
            pthread_attr_destroy(&attr);
            const unsigned char* p = static_cast<const unsigned char*>(base);
            size_t i = 0;
            while (i < size && p[i] == 0)
                ++i;
            mark = long(size - i);
        }
    }
    Task::unlockTable();
    return mark;
}
