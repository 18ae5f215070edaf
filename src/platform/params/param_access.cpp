// Reading and setting configuration values by key, on the process's
// parameter table (built on first use from the definitions).
#include "param_access.h"
#include "paramdefs.h"
#include "ptable.h"
#include "strutil.h"
#include <cstdlib>
#include <cstring>

namespace {
// The code that owns a parameter reads and sets it whether or not the model
// shows it: hiding only concerns lookups for lists, SNMP and the file.
Param* lookup(const char* key, int index)
{
    if (!key)
        return nullptr;
    if (index <= 0)
        return paramTable().ref(key);
    char k[96];
    if (keyWithIndex(k, sizeof k, key, std::strlen(key), index) >= 0)
        return paramTable().ref(k);
    std::string longer = key;
    longer += std::to_string(index);
    return paramTable().ref(longer.c_str());
}

Param* visible(const char* key, int index)
{
    if (!key)
        return nullptr;
    return paramTable().find(key, std::strlen(key), index > 0 ? uint32_t(index) : PTable::kAsGiven);
}
}  // namespace

bool paramOn(const char* key, int index)
{
    Param* p = lookup(key, index);
    return p && p->isOn();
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
    Param* p = lookup(key, index);
    return p ? p->stored() : std::string();
}

bool paramSet(const char* key, const char* text, int index)
{
    if (!text)
        return false;
    Param* p = lookup(key, index);
    if (!p || !p->check(text))
        return false;
    // An address set to its current value answers false, yet holds it.
    return p->set(text, -1) || p->stored() == text;
}

bool paramExists(const char* key, int index) { return visible(key, index) != nullptr; }
