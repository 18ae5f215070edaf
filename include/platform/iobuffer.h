// Library: platform.
// Growable byte buffer: socket reads land in it and texts are built in it
// with printf-style appends. It owns its memory or wraps someone else's.
#pragma once

struct ioBuffer {
    char* base = nullptr;   // start of the memory
    int capacity = 0;       // size of the memory in bytes
    int owned = 0;          // 1: allocated here and freed here
    char* data = nullptr;   // start of the content (normally base)
    int length = 0;         // bytes of content

    ioBuffer() = default;
    ioBuffer(const ioBuffer&) = delete;
    ioBuffer& operator=(const ioBuffer&) = delete;

    // Zeroes every field without freeing (used before wrapping memory).
    void clear();
    // Makes room for size bytes, reusing owned memory that is big enough;
    // the content is emptied. False when the memory cannot be had.
    bool reserve(int size);
    // Empties the content, keeping the memory.
    void rewind();
    // Frees owned memory, zeroes the fields and returns the old base.
    char* release();
    // Appends formatted text, cut at the end of the memory; returns what
    // vsnprintf returned (the untruncated length).
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Appends the task table (slot, id, name, stack size, time since the
    // task's start) under the table's mutex, while the memory has room.
    // The bytes appended; 0 when the table could not be locked.
    int printThreadTable();
};
