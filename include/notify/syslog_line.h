// Library: notify.
//
// One syslog message of the forwarder: header and body in the RFC 5424 or
// the RFC 3164 form, built from values the caller fixes (so the clocks and
// task ids are those of the thread that logged, not the forwarder's).
// Pure: no clock, no parameter, no lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

// The longest message: a longer one is cut to this length and still ends
// with its CR LF, so the next message keeps its own frame.
constexpr int kSyslogLineMax = 1024;

struct SyslogLineFields {
    int pri;             // 13 log lines, 45 the forwarder's banners
    const char* tag;     // application name field / RFC 3164 tag
    int number;          // source line of the log call, 0 for banners
    int taskId;          // writer's task id, 0 outside tasks
    int64_t ticks;       // writer's tick clock (1/100 s)
    time_t wall;         // writer's wall clock
    const char* text;    // the body's text, its CR LF included
    int length;          // of text
};

// Builds the message into out (at least kSyslogLineMax bytes); its length.
// ietf: RFC 5424 header with host (the IPv4 text of the device's address)
// and message id counter; otherwise the RFC 3164 header with deviceName
// and the local time.
int buildSyslogLine(char* out, bool ietf, const char* host, const char* deviceName, unsigned counter,
                    const SyslogLineFields& f);
