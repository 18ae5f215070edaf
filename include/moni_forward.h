// Library: platform.
// The hand-over of monitoring log lines to the syslog forwarder.
//
// The thread that writes a log line copies it, under the log lock and so in
// file order, into a bounded queue and goes on; it never waits for the
// forwarder or its server. The forwarder drains the queue in its own
// thread. A full queue drops the line from the forwarding only (it is in
// the file) and counts it.
#pragma once
#include <cstdint>

struct MoniForwardLine {
    int pri;          // syslog priority (13: user facility, notice)
    const char* tag;  // the device's default name
    int number;       // the log call's source line
    int taskId;       // task that wrote the line, 0 outside tasks
    int64_t ticks;    // tick clock when the line was written
    int length;
    char text[512];   // the line as written to the file, CR LF included
};

constexpr int kMoniForwardSlots = 256;

// True while the forwarder takes log lines: it is connected and announced.
bool syslogForwarderAlive();

// Queues one line; false (line dropped and counted) when the queue is full.
// Called with the log lock held.
bool moniForwardPush(const MoniForwardLine& line);
// Takes the oldest queued line; false when the queue is empty.
bool moniForwardPop(MoniForwardLine* out);
// Descriptor that turns readable when lines were queued; the forwarder
// reads it (8-byte counter) before draining.
int moniForwardFd();
// Lines dropped because the queue was full.
unsigned long moniForwardDropped();
