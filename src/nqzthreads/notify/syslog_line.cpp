#include "syslog_line.h"
#include "wallclock.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Appends formatted text to out at *len, never beyond the message limit
// (the rest is counted, so the caller sees the message was cut).
__attribute__((format(printf, 3, 4))) void add(char* out, int* len, const char* format, ...)
{
    const int at = *len < kSyslogLineMax ? *len : kSyslogLineMax;
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(out + at, size_t(kSyslogLineMax - at) + 1, format, ap);
    va_end(ap);
    if (n > 0)
        *len += n;
}

}  // namespace

int buildSyslogLine(char* out, bool ietf, const char* host, const char* deviceName, unsigned counter,
                    const SyslogLineFields& f)
{
    // One byte more than the limit for snprintf's terminator; the caller's
    // buffer holds exactly the limit.
    char buf[kSyslogLineMax + 1];
    int len = 0;
    const unsigned seconds = unsigned(f.ticks / 100), hundredths = unsigned(f.ticks % 100);
    struct tm tm;
    if (ietf) {
        add(buf, &len, "<%d>1", f.pri);
        time_t t = f.wall;
        if (gmtime_r(&t, &tm))
            add(buf, &len, " %04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
        else
            add(buf, &len, " -");
        add(buf, &len, " %s %s", host, f.tag);
        if (f.taskId > 0)
            add(buf, &len, " %d", f.taskId);
        else
            add(buf, &len, " -");
        add(buf, &len, " ID%u - ", counter);
    } else {
        add(buf, &len, "<%d>", f.pri);
        char date[32] = "";
        if (wallLocal(f.wall, &tm))
            std::strftime(date, sizeof date, "%h %e %T ", &tm);
        add(buf, &len, "%s", date);
        add(buf, &len, "%s %s:% 3d:%7u.%02u| ", deviceName, f.tag, f.taskId, seconds, hundredths);
    }
    add(buf, &len, "%02d % 4d: ", int(hundredths), f.number);
    // The text may hold any byte but NUL is not expected; copy by length.
    if (len < kSyslogLineMax && f.length > 0) {
        int n = f.length < kSyslogLineMax - len ? f.length : kSyslogLineMax - len;
        std::memcpy(buf + len, f.text, size_t(n));
        len += f.length;
    }
    if (len > kSyslogLineMax) {
        // Cut: the message keeps its frame.
        len = kSyslogLineMax;
        buf[len - 2] = '\r';
        buf[len - 1] = '\n';
    }
    std::memcpy(out, buf, size_t(len));
    return len;
}
