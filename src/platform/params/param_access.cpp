// Reading and setting configuration values by key, on the parameter table.
#include "param_access.h"
#include "ptable.h"
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {
Param* lookup(const char* key, int index)
{
    if (!key)
        return nullptr;
    return ptable.find(key, std::strlen(key), index > 0 ? uint32_t(index) : PTable::kAsGiven);
}

// TRANSITIONAL: until every parameter is defined in the table, a key the
// table does not know keeps a plain text value, so that code reading and
// setting such keys works already. Goes away with the full definitions.
std::mutex g_extraMtx;
std::map<std::string, std::string>& extra()
{
    static std::map<std::string, std::string> v;
    return v;
}
std::string fullKey(const char* key, int index)
{
    std::string k = key;
    if (index > 0)
        k += std::to_string(index);
    return k;
}
bool extraText(const char* key, int index, std::string* out)
{
    std::lock_guard<std::mutex> l(g_extraMtx);
    auto it = extra().find(fullKey(key, index));
    if (it == extra().end())
        return false;
    *out = it->second;
    return true;
}
}  // namespace

bool paramOn(const char* key, int index)
{
    if (Param* p = lookup(key, index))
        return p->isOn();
    std::string t;
    if (!key || !extraText(key, index, &t))
        return false;
    return t == "on" || t == "1" || t == "yes" || t == "true";
}

long paramInt(const char* key, int index, long dflt)
{
    std::string t = paramText(key, index);
    if (t.empty())
        return dflt;
    char* end = nullptr;
    long v = std::strtol(t.c_str(), &end, 0);
    return (end && *end == 0) ? v : dflt;
}

std::string paramText(const char* key, int index)
{
    if (Param* p = lookup(key, index))
        return p->stored();
    std::string t;
    if (key)
        extraText(key, index, &t);
    return t;
}

bool paramSet(const char* key, const char* text, int index)
{
    if (!key || !text)
        return false;
    if (Param* p = lookup(key, index)) {
        if (!p->check(text))
            return false;
        // An address set to its current value answers false, yet holds it.
        return p->set(text, -1) || p->stored() == text;
    }
    if (ptable.ref(fullKey(key, index).c_str()))
        return false;  // hidden
    std::lock_guard<std::mutex> l(g_extraMtx);
    extra()[fullKey(key, index)] = text;
    return true;
}

bool paramExists(const char* key, int index)
{
    if (lookup(key, index))
        return true;
    std::string t;
    return key && extraText(key, index, &t);
}
