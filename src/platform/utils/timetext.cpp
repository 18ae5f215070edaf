#include "applog.h"
#include "timetext.h"
#include "paths.h"
#include "wallclock.h"
#include <fcntl.h>
#include <linux/rtc.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <cerrno>

namespace {
time_t g_msRef;
}

int uptimeText(int64_t ticks, char* buf, bool withSeconds)
{
    int64_t secs = ticks / 100;
    int days = (int)(secs / 86400);
    int hours = (int)(secs / 3600 % 24);
    int mins = (int)(secs / 60 % 60);
    int n = std::sprintf(buf, "%3d/%02d/%02d", days, hours, mins);
    if (withSeconds)
        n += std::sprintf(buf + n, ".%02d", (int)(secs % 60));
    return n;
}

int dateTimeText(time_t t, char* buf)
{
    struct tm tm;
    if (!wallLocal(t, &tm))
        return 0;
    int year = tm.tm_year + 1900;
    int mon = tm.tm_mon + 1;
    int day = tm.tm_mday;
    int hour = tm.tm_hour;
    if (year <= 2015) {
        // The clock was never set: show how long it has been running.
        year -= 1970;
        mon -= 1;
        day -= 1;
        hour = hour ? hour - 1 : 23;
    }
    int n = std::snprintf(buf, 20, "%04d-%02d-%02d %02d:%02d:%02d", year % 10000, mon, day,
                          hour, tm.tm_min, tm.tm_sec);
    return n < 0 ? 0 : (n > 19 ? 19 : n);
}

int64_t msClock(int reset)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (reset)
        g_msRef = ts.tv_sec;
    return (int64_t)(ts.tv_sec - g_msRef) * 1000 + ts.tv_nsec / 1000000;
}

void setRtc(const struct tm* t)
{
    int fd = open(sysPath("/dev/rtc0").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct rtc_time rt;
    std::memset(&rt, 0, sizeof rt);
    rt.tm_sec = t->tm_sec;
    rt.tm_min = t->tm_min;
    rt.tm_hour = t->tm_hour;
    rt.tm_mday = t->tm_mday;
    rt.tm_mon = t->tm_mon;
    rt.tm_year = t->tm_year;
    if (ioctl(fd, RTC_SET_TIME, &rt) < 0)
        LOGF_ERROR("utils", kLogStderr, "setRtc: %s", std::strerror(errno));
    close(fd);
}
