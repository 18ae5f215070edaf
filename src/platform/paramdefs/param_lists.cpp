#include "param_lists.h"
#include <cstring>
#include <deque>
#include <set>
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

// The key of a zone row. A name that an earlier group already has gets the
// group's offset in parentheses ("CST (UTC+8:00)"), so that every row can
// be chosen; the first row keeps the bare name, which stored files mean.
// The zone builder reads the name up to the first blank, so the suffix
// changes nothing in the TZ text.
std::string zoneKey(const char* offset, const char* name, const std::set<std::string>& seen)
{
    if (!seen.count(name))
        return name;
    return std::string(name) + " (" + offset + ")";
}

struct TimeZones {
    std::vector<P3Row> rows;
    std::deque<std::string> texts;  // stable storage for the keys and value texts

    TimeZones()
    {
        const char* offset = "";
        std::set<std::string> seen;
        for (const TzEntry& e : tzEntries) {
            if (e.group) {
                offset = e.text;
                // A heading has no key: it cannot be chosen.
                rows.push_back({nullptr, e.text, ""});
                continue;
            }
            texts.push_back(zoneKey(offset, e.text, seen));
            const char* key = texts.back().c_str();
            seen.insert(e.text);
            texts.push_back(zoneValue(offset, e.text));
            rows.push_back({key, e.text, texts.back().c_str()});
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
