// Reading and setting configuration values by key, on the process's
// parameter table (built on first use from the definitions).
#include "param_access.h"
#include "paramdefs.h"
#include "ptable.h"
#include <cstdlib>
#include <cstring>

namespace {
Param* lookup(const char* key, int index)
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

bool paramExists(const char* key, int index) { return lookup(key, index) != nullptr; }
