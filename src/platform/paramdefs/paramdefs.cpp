/*
 * Expands paramdefs.def into the defs table through the column macros below, so that each PARAM
 * row gives class, key, member bounds, default, check and flags. A row whose first is 0 makes one
 * parameter under its own key; any other row makes a family, one member for each index from first
 * to last, keyed as the key followed by the index (first 1 and last 3 give key1, key2, key3).
 * allKeys builds every key once, and createParams walks defs in the same order, handing each key
 * to create. Both loops must therefore stay in step.
 */
#include "paramdefs.h"
#include "build_settings.h"
#include "hw_addr.h"
#include "ip_addr.h"
#include "param_defaults.h"
#include "param_lists.h"
#include <deque>
#include <string>

namespace {
// Column forms of paramdefs.def.
#define INT(n) n, nullptr, nullptr, nullptr
// ON and OFF are INT(1) and INT(0): the number column with no text and no per-index accessors.
#define ON INT(1)
#define OFF INT(0)
#define TEXT(t) 0, t, nullptr, nullptr
#define KEY(k) TEXT(k)
// The _AT forms take a function of the member index in place of a fixed default, so each member of
// a family can start differently.
#define INT_AT(fn) 0, nullptr, fn, nullptr
#define TEXT_AT(fn) 0, nullptr, nullptr, fn
#define UNCHECKED 0, PRange{0, 0}, nullptr
// Only kind 2 makes create pass the range; UNCHECKED and ROWS give kind 0, so their PRange{0, 0}
// is never read.
#define RANGE(lo, hi) 2, PRange{lo, hi}, nullptr
// Expands to the same columns as RANGE, so a text parameter's bounds reach PCharP in the same way.
#define LENGTH(lo, hi) RANGE(lo, hi)
// The last column names the row accessor that param_lists.h declares for this list.
#define ROWS(list) 0, PRange{0, 0}, list##List
#define PARAM(cls, key, first, last, dflt, check, flags) \
    {ParamClass::cls, #key, first, last, dflt, check, flags},

const ParamDef defs[] = {
#include "paramdefs.def"
};

#undef INT
#undef ON
#undef OFF
#undef TEXT
#undef KEY
#undef INT_AT
#undef TEXT_AT
#undef UNCHECKED
#undef RANGE
#undef LENGTH
#undef ROWS
#undef PARAM

// Keys of the family members, made once and kept for the process: the
// objects point at their key and tables may be built more than once.
const char* memberKey(const char* prefix, int index)
{
    // A deque never moves its earlier elements on push_back, so every pointer handed out stays
    // valid for the whole process.
    static std::deque<std::string> keys;
    keys.push_back(prefix + std::to_string(index));
    return keys.back().c_str();
}

struct KeyList {
    std::vector<const char*> keys;  // every parameter's key, definition order
    KeyList()
    {
        for (const ParamDef& d : defs) {
            // Written as two steps: a row with first 0 is a single parameter, and the loop below
            // runs only for families. A family whose first is greater than its last yields no keys
            // at all.
            if (!d.first)
                keys.push_back(d.key);
            for (int n = d.first; d.first && n <= d.last; ++n)
                keys.push_back(memberKey(d.key, n));
        }
    }
};

const std::vector<const char*>& allKeys()
{
    static KeyList list;  // thread-safe once-only construction
    return list.keys;
}

// Index is 0 for a single parameter. For a family member it selects that member's default through
// numberAt or textAt. A class the switch does not name yields nullptr.
Param* create(const ParamDef& d, const char* key, int index)
{
    int32_t number = d.numberAt ? d.numberAt(index) : d.number;
    const char* text = d.textAt ? d.textAt(index) : d.text;
    const PRange* range = d.kind == 2 ? &d.range : nullptr;
    switch (d.cls) {
    case ParamClass::PInt:
        return new PInt(key, number, d.kind, range, d.flags);
    case ParamClass::PBool:
        return new PBool(key, number, d.flags);
    case ParamClass::PCharP:
        return new PCharP(key, text, d.kind, range, d.flags);
    case ParamClass::P3List: {
        ListRows rows = d.rows();
        // The list object gets the rows' pointer and count; the rows themselves are owned by
        // param_lists.cpp and are never copied.
        return new P3List(key, text, rows.count, rows.rows, d.flags);
    }
    case ParamClass::PHwAddr: {
        HwAddr mac;
        // The default text is parsed into bytes before construction, because PHwAddr takes the six
        // bytes rather than text.
        mac.parse(text);
        return new PHwAddr(key, mac.b, d.kind, range, d.flags);
    }
    case ParamClass::PIp4Addr:
        return new PIp4Addr(key, IpAddr(text), d.kind, range, d.flags);
    case ParamClass::PIpAddr:
        return new PIpAddr(key, IpAddr(text), d.flags);
    case ParamClass::PIp6Addr:
        return new PIp6Addr(key, text, d.kind, range, d.flags);
    }
    return nullptr;
}
}  // namespace

const ParamDef* paramDefs(size_t* count)
{
    *count = sizeof defs / sizeof *defs;
    return defs;
}

std::vector<Param*> createParams()
{
    const std::vector<const char*>& keys = allKeys();
    std::vector<Param*> out;
    out.reserve(keys.size());
    // k walks allKeys() in step with the row loop; each object gets the same key pointer that
    // allKeys holds.
    size_t k = 0;
    for (const ParamDef& d : defs) {
        if (!d.first)
            out.push_back(create(d, keys[k++], 0));
        for (int n = d.first; d.first && n <= d.last; ++n)
            out.push_back(create(d, keys[k++], n));
    }
    return out;
}
