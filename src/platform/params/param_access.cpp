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

long numberOf(const std::string& t, long dflt)
{
    if (t.empty())
        return dflt;
    char* end = nullptr;
    long v = std::strtol(t.c_str(), &end, 0);
    return (end && *end == 0) ? v : dflt;
}

bool switchedOn(Param* p) { return p && p->isOn(); }

std::string textOf(Param* p) { return p ? p->stored() : std::string(); }

bool setText(Param* p, const char* text)
{
    if (!p || !text || !p->check(text))
        return false;
    // An address set to its current value answers false, yet holds it.
    return p->set(text, -1) || p->stored() == text;
}

bool visible(Param* p) { return p && !p->hidden(); }

// The address alone, as its text would give it: family and address bytes,
// no port, flow or scope.
IpAddr addressValueOf(Param* p)
{
    PIp4Addr* param = dynamic_cast<PIp4Addr*>(p);
    if (!param)
        return IpAddr();
    const IpAddr a = param->value();
    if (a.family == AF_INET)
        return IpAddr(a.v4);
    if (a.family != AF_INET6)
        return IpAddr();
    IpAddr::V6Bytes bytes;
    std::memcpy(bytes.b, a.v6, sizeof bytes.b);
    return IpAddr(bytes);
}
}  // namespace

bool paramOn(const ScalarKey& key) { return switchedOn(paramTable().ref(key)); }
bool paramOn(const FamilyKey& key, int index) { return switchedOn(paramTable().ref(key, index)); }
long paramInt(const ScalarKey& key, long dflt) { return numberOf(paramText(key), dflt); }
long paramInt(const FamilyKey& key, int index, long dflt) { return numberOf(paramText(key, index), dflt); }
std::string paramText(const ScalarKey& key) { return textOf(paramTable().ref(key)); }
std::string paramText(const FamilyKey& key, int index) { return textOf(paramTable().ref(key, index)); }
bool paramSet(const ScalarKey& key, const char* text) { return setText(paramTable().ref(key), text); }
bool paramSet(const FamilyKey& key, int index, const char* text)
{
    return setText(paramTable().ref(key, index), text);
}
bool paramExists(const ScalarKey& key) { return visible(paramTable().ref(key)); }
bool paramExists(const FamilyKey& key, int index) { return visible(paramTable().ref(key, index)); }
IpAddr paramAddrOf(const ScalarKey& key)
{
    return addressValueOf(paramTable().ref(key));
}
IpAddr paramAddrOf(const FamilyKey& key, int index)
{
    return addressValueOf(paramTable().ref(key, index));
}

bool paramOn(const char* key, int index) { return switchedOn(lookup(key, index)); }
long paramInt(const char* key, int index, long dflt) { return numberOf(paramText(key, index), dflt); }
std::string paramText(const char* key, int index) { return textOf(lookup(key, index)); }
bool paramSet(const char* key, const char* text, int index) { return setText(lookup(key, index), text); }

bool paramExists(const char* key, int index) { return visible(key, index) != nullptr; }
