// Time-zone rows to POSIX TZ texts.
#include "ntp_zone.h"
#include "param.h"
#include "paramdefs.h"
#include "ptable.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
struct DstRule {
    const char* region;
    const char* rule;
};

const DstRule kDstRules[] = {
#define DST_RULE(region, rule) {region, rule},
#include "dst_rules.def"
#undef DST_RULE
};

// "%d" hours, or "%d:%02d" with minutes.
void offsetText(int hours, int minutes, char* out, size_t size)
{
    if (minutes)
        std::snprintf(out, size, "%d:%02d", hours, minutes);
    else
        std::snprintf(out, size, "%d", hours);
}

// A name the C library takes: itself with three characters or more, else
// the UTC offset (east positive) of posixHours:minutes as "<+08>",
// "<+0530>", "<-0930>".
std::string usableName(const std::string& name, int posixHours, int minutes)
{
    if (name.size() >= 3)
        return name;
    char buf[24];
    const int east = -posixHours;
    const char sign = east < 0 ? '-' : '+';
    const int h = std::abs(east) % 100, m = std::abs(minutes) % 100;
    if (m)
        std::snprintf(buf, sizeof buf, "<%c%02d%02d>", sign, h, m);
    else
        std::snprintf(buf, sizeof buf, "<%c%02d>", sign, h);
    return buf;
}
// The decimal number at text (after white space, with its sign), or 0
// when there is none or it lies beyond +-limit, however many digits it has;
// *end: the first character after it.
int boundedNumber(const char* text, char** end, int limit)
{
    errno = 0;
    const long n = std::strtol(text, end, 10);
    if (errno == ERANGE || n < -limit || n > limit)
        return 0;
    return int(n);
}
}  // namespace

const char* dstRule(const char* region)
{
    if (!region)
        return nullptr;
    for (const DstRule& r : kDstRules)
        if (!strcasecmp(r.region, region))
            return r.rule;
    return nullptr;
}

std::string zoneTz(const char* key, const char* zoneText)
{
    if (!key)
        key = "";
    if (!zoneText)
        zoneText = "";
    const char* space = std::strchr(zoneText, ' ');
    const char* rule = space ? dstRule(space + 1) : nullptr;

    // POSIX counts west of Greenwich as positive. Offsets beyond a day are
    // no zone; the bounds keep the texts short.
    int hours = 0, minutes = 0;
    if (std::strncmp(zoneText, "UTC", 3) == 0) {
        const char* start = zoneText + 3;
        char* end = nullptr;
        hours = -boundedNumber(start, &end, 99);
        if (end != start && *end == ':')
            minutes = boundedNumber(end + 1, &end, 59);
        if (minutes < 0)
            minutes = 0;
    }

    // The key up to the first white space; "std/dst" names both.
    char name[kMaxZoneName + 1] = "";
    std::sscanf(key, "%63s", name);
    std::string stdName = name, dstName;
    const size_t slash = stdName.find('/');
    if (slash != std::string::npos) {
        dstName = stdName.substr(slash + 1);
        stdName.erase(slash);
    }

    char offset[16];
    offsetText(hours, minutes, offset, sizeof offset);
    std::string tz = usableName(stdName, hours, minutes) + offset;
    if (rule) {
        // Summer time is one hour ahead: its name, when made from the
        // offset, says so.
        tz += dstName.empty() ? usableName(stdName, hours, minutes) : usableName(dstName, hours - 1, minutes);
        tz += ',';
        tz += rule;
    }
    if (tz.size() > kMaxTzText)
        tz.resize(kMaxTzText);
    return tz;
}

std::string currentZoneTz()
{
    Param* p = paramTable().find(pk::ntp_tzone);
    if (!p)
        return "";
    P3List* list = static_cast<P3List*>(p);
    if (list->current() == P3List::kNoRow)
        return "";
    return zoneTz(list->key().c_str(), list->currentValue().c_str());
}
