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
#include <ctime>

struct MoniForwardLine {
    int pri;          // syslog priority (13: user facility, notice)
    const char* tag;  // the device's default name
    int number;       // the log call's source line
    int taskId;       // task that wrote the line, 0 outside tasks
    int64_t ticks;    // tick clock when the line was written
    time_t wall;      // wall clock when the line was written
    int length;
    char text[512];   // the line as written to the file, CR LF included
};

constexpr int kMoniForwardSlots = 256;

// True while the forwarder takes log lines: it is connected and announced.
// A plain flag: the forwarder sets it, writers only read it.
bool syslogForwarderAlive();
void setSyslogForwarderAlive(bool alive);

// Queues one line; false (line dropped and counted) when the queue is full.
// Called with the log lock held.
bool moniForwardPush(const MoniForwardLine& line);
// Takes the oldest queued line; false when the queue is empty.
bool moniForwardPop(MoniForwardLine* out);
// Descriptor that turns readable when lines were queued; the forwarder
// reads it (8-byte counter) before draining.
int moniForwardFd();
// Lines dropped from the forwarding: the queue was full, or the forwarder
// could not send them (no connection, a failed or timed-out write).
unsigned long moniForwardDropped();
// The forwarder counts a line it took but could not send.
void moniForwardCountDrop();
