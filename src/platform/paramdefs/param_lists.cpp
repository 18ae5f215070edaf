#include "param_lists.h"
#include <cstring>
#include <deque>
#include <string>
#include <vector>

// Marks a display text for the message catalogue; translated when read.
#define N_(text) text

namespace {
#define LIST(name) P3Row name##Rows[] = {
#define ROW(key, text, value) {key, text, value},
#define END_LIST(name) };
#include "../paramlists.def"
#undef LIST
#undef ROW
#undef END_LIST

struct TzEntry {
    bool group;
    const char* text;
};

const TzEntry tzEntries[] = {
#define TZ_GROUP(offset) {true, offset},
#define TZ_ZONE(name) {false, name},
#include "../tzgroups.def"
#undef TZ_GROUP
#undef TZ_ZONE
};

// The value text of a zone row: the offset, then the region when the name
// ends with one in parentheses ("CET/CEST (EU)" -> "UTC+1:00 EU").
std::string zoneValue(const char* offset, const char* name)
{
    std::string v = offset;
    size_t len = std::strlen(name);
    const char* open = std::strrchr(name, '(');
    if (open && len > 0 && name[len - 1] == ')')
        v.append(" ").append(open + 1, name + len - 1);
    return v;
}

struct TimeZones {
    std::vector<P3Row> rows;
    std::deque<std::string> values;  // stable storage for the value texts

    TimeZones()
    {
        const char* offset = "";
        for (const TzEntry& e : tzEntries) {
            if (e.group) {
                offset = e.text;
                rows.push_back({"optgroup", e.text, ""});
            } else {
                values.push_back(zoneValue(offset, e.text));
                rows.push_back({e.text, e.text, values.back().c_str()});
            }
        }
    }
};
}  // namespace

#define LIST(name) \
    ListRows name##List() { return {name##Rows, int(sizeof name##Rows / sizeof *name##Rows)}; }
#define ROW(key, text, value)
#define END_LIST(name)
#include "../paramlists.def"
#undef LIST
#undef ROW
#undef END_LIST

ListRows timeZonesList()
{
    static TimeZones tz;
    return {tz.rows.data(), int(tz.rows.size())};
}
