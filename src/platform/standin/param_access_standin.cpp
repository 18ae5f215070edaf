// STAND-IN until the parameter table exists: values live in a plain map,
// every key exists once it was set. Replaced in place by the parameter table.
#include "param_access.h"
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {
std::mutex g_mtx;
std::map<std::string, std::string>& values()
{
    static std::map<std::string, std::string> v;
    return v;
}
std::string fullKey(const char* key, int index)
{
    std::string k = key ? key : "";
    if (index > 0)
        k += std::to_string(index);
    return k;
}
}  // namespace

bool paramOn(const char* key, int index)
{
    std::string t = paramText(key, index);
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
    std::lock_guard<std::mutex> l(g_mtx);
    auto it = values().find(fullKey(key, index));
    return it == values().end() ? std::string() : it->second;
}

bool paramSet(const char* key, const char* text, int index)
{
    if (!key || !text)
        return false;
    std::lock_guard<std::mutex> l(g_mtx);
    values()[fullKey(key, index)] = text;
    return true;
}

bool paramExists(const char* key, int index)
{
    std::lock_guard<std::mutex> l(g_mtx);
    return values().count(fullKey(key, index)) != 0;
}
