#include "sim_model.h"
#include <cerrno>
#include <cstdlib>

std::unique_ptr<SimModel> makeLoopModel(const SimOptions& opts, std::string* err);
std::unique_ptr<SimModel> makeRawModel(const SimOptions& opts, std::string* err);

namespace {
struct ModelEntry {
    const char* name;
    std::unique_ptr<SimModel> (*make)(const SimOptions&, std::string*);
};
const ModelEntry kModels[] = {
    {"loop", makeLoopModel},
    {"raw", makeRawModel},
};
}  // namespace

std::unique_ptr<SimModel> makeSimModel(const SimOptions& opts, std::string* err)
{
    std::string name = simOpt(opts, "model");
    for (const ModelEntry& m : kModels)
        if (name == m.name)
            return m.make(opts, err);
    *err = name.empty() ? "model missing" : "unknown model " + name;
    return nullptr;
}

bool simOptInt(const SimOptions& o, const char* key, long lo, long hi, long* v)
{
    auto it = o.find(key);
    if (it == o.end())
        return true;
    const char* s = it->second.c_str();
    char* end = nullptr;
    errno = 0;
    long x = std::strtol(s, &end, 0);
    if (!*s || *end || errno || x < lo || x > hi)
        return false;
    *v = x;
    return true;
}

std::string simOpt(const SimOptions& o, const char* key, const char* def)
{
    auto it = o.find(key);
    return it == o.end() ? def : it->second;
}
