#include "applog.h"
#include "iobuffer.h"
#include "task.h"
#include "ticks.h"
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void ioBuffer::clear()
{
    base = nullptr;
    capacity = 0;
    owned = 0;
    data = nullptr;
    length = 0;
}

bool ioBuffer::reserve(int size)
{
    if (owned && base && capacity >= size) {
        data = base;
        length = 0;
        return true;
    }
    if (owned)
        std::free(base);
    clear();
    char* mem = static_cast<char*>(std::malloc(size > 0 ? (size_t)size : 1));
    if (!mem) {
        LOGF_ERROR("utils", kLogConsole, "FATAL ERROR MEM FAULT size:%d %s !!", size,
                   Task::currentName());
        return false;
    }
    base = mem;
    data = mem;
    capacity = size > 0 ? size : 0;
    owned = 1;
    return true;
}

void ioBuffer::rewind()
{
    data = base;
    length = 0;
}

char* ioBuffer::release()
{
    char* old = base;
    if (owned)
        std::free(base);
    clear();
    return old;
}

int ioBuffer::printf(const char* format, ...)
{
    // Room is measured to the end of the memory, so content that starts
    // past base can never be written beyond it.
    int offset = data && base ? (int)(data - base) : 0;
    int room = capacity - offset - length;
    if (room < 0)
        room = 0;
    char* at = room ? data + length : nullptr;
    va_list ap;
    va_start(ap, format);
    int r = std::vsnprintf(at, (size_t)room, format, ap);
    va_end(ap);
    if (r > 0)
        length += r < room ? r : room;
    return r;
}

int ioBuffer::printThreadTable()
{
    const int before = length;
    if (!Task::lockTable())
        return 0;  // it said so on standard output
    this->printf(" No:   Id|Name                 |  used/free  | alive dd::hh:mm:ss\r\n");
    this->printf(" --------+---------------------+-------------+-----------\r\n");
    const int64_t now = getTicks();
    for (int i = 0; i < Task::kSlots; ++i) {
        const Task* t = Task::tasks[i];
        if (!t)
            continue;
        const int offset = data && base ? int(data - base) : 0;
        if (capacity - offset - length < 80)
            break;
        const int64_t s = (now - t->startTicks()) / 100;
        this->printf(" %2d:%5d|%-20s | %5d/ -  | %3d::%02d:%02d:%02d\r\n", i, t->id(), t->name(),
                     t->stackSize(), int(s / 86400), int(s / 3600 % 24), int(s / 60 % 60),
                     int(s % 60));
    }
    Task::unlockTable();
    return length - before;
}
