#include "iobuffer.h"
#include "task.h"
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
        std::printf("FATAL ERROR MEM FAULT size:%d %s !!\n", size, Task::currentName());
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
