/*
 * Builds a device model from the key=value words of a plug command. It also provides the option
 * parsers and identity helpers that the models share. makeSimModel looks up the "model" word in a
 * table of factories, checks every option against the host's words and that model's words, and
 * only then calls the factory. simOptInt underlies simOptList and simIdOptions. SimIds turns the
 * parsed identity into a device descriptor and a string table whose indexes agree.
 */
#include "sim_model.h"
#include "sim_descriptors.h"
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

// The factories of the individual models, declared here so the table below can point at them.
std::unique_ptr<SimModel> makeLoopModel(const SimOptions& opts, std::string* err);
std::unique_ptr<SimModel> makeRawModel(const SimOptions& opts, std::string* err);
std::unique_ptr<SimModel> makeHidModel(const SimOptions& opts, std::string* err);
std::unique_ptr<SimModel> makeMscModel(const SimOptions& opts, std::string* err);
std::unique_ptr<SimModel> makeIsoModel(const SimOptions& opts, std::string* err);

namespace {

// Words of the plug command that the host itself reads.
const char* const kHostWords[] = {"id",    "model",         "bus",     "devpath", "port",
                                  "speed", "platformreset", "sysbase", "maxpower"};
// The identity words shared by every model, expanded at the head of each model's word list.
#define SIM_ID_WORDS "vid", "pid", "bcd", "manufacturer", "product", "serial"

// One row per model: the name given in "model=", its factory, and the plug words it takes beyond
// the host's own.
struct ModelEntry {
    const char* name;
    std::unique_ptr<SimModel> (*make)(const SimOptions&, std::string*);
    const char* words[12];  // the model's own plug words, null-terminated
};
// Slots of words left out of an initializer are zero-initialized, so each list ends in null
// pointers. With twelve slots and one null kept as the end, a model has room for eleven words.
const ModelEntry kModels[] = {
    {"loop", makeLoopModel, {SIM_ID_WORDS, "fifo", "period", "video"}},
    {"raw", makeRawModel, {SIM_ID_WORDS, "file", "strings"}},
    {"hid", makeHidModel, {SIM_ID_WORDS, "period"}},
    {"msc", makeMscModel, {SIM_ID_WORDS, "size", "file"}},
    {"iso", makeIsoModel, {SIM_ID_WORDS, "pattern"}},
};

// A key is accepted when either the host or this model reads it. The null slots at the end of the
// model's list are skipped, not matched.
bool known(const ModelEntry& m, const std::string& key)
{
    for (const char* w : kHostWords)
        if (key == w)
            return true;
    for (const char* w : m.words)
        if (w && key == w)
            return true;
    return false;
}

}  // namespace

// Every option is checked against the matched model before the factory runs. For example,
// "model=hid period=8 size=4" fails with "unknown option size for model hid" and builds nothing.
std::unique_ptr<SimModel> makeSimModel(const SimOptions& opts, std::string* err)
{
    std::string name = simOpt(opts, "model");
    for (const ModelEntry& m : kModels) {
        if (name != m.name)
            continue;
        for (const auto& kv : opts) {
            if (!known(m, kv.first)) {
                *err = "unknown option " + kv.first + " for model " + name;
                return nullptr;
            }
        }
        return m.make(opts, err);
    }
    *err = name.empty() ? "model missing" : "unknown model " + name;
    return nullptr;
}

// An absent key returns true and leaves *v as it was, so callers preset the default. Base 0
// accepts "0x1209", "4617" and octal "010". The value is rejected when it is empty, has trailing
// characters, overflows long (errno set), or lies outside [lo, hi]; vid=0x10000, for instance,
// fails.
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

// Each comma-separated piece goes through simOptInt in a one-entry map. "10,0,7" gives {10,0,7},
// and "1,,2" fails on its empty piece. getline yields no final empty piece for "1,2,", so the
// trailing comma is caught by the back() test.
bool simOptList(const SimOptions& o, const char* key, long lo, long hi, std::vector<long>* v)
{
    auto it = o.find(key);
    if (it == o.end())
        return true;
    std::vector<long> out;
    std::stringstream ss(it->second);
    std::string part;
    while (std::getline(ss, part, ',')) {
        SimOptions one{{key, part}};
        // Starts below lo, so a value that simOptInt left untouched fails the range test.
        long x = lo - 1;
        if (!simOptInt(one, key, lo, hi, &x) || x < lo)
            return false;
        out.push_back(x);
    }
    if (out.empty() || it->second.back() == ',')
        return false;
    *v = out;
    return true;
}

bool simIdOptions(const SimOptions& o, SimIds* ids, std::string* err)
{
    // maxpower is parsed here as well as by the host. The first word that is absent or out of
    // range ends the parse, with one message for all of them.
    if (!simOptInt(o, "vid", 0, 0xffff, &ids->vid) || !simOptInt(o, "pid", 0, 0xffff, &ids->pid) ||
        !simOptInt(o, "bcd", 0, 0xffff, &ids->bcd) ||
        !simOptInt(o, "maxpower", 0, 500, &ids->maxPower)) {
        *err = "bad number";
        return false;
    }
    // Absent strings keep the current value in *ids, so defaults set by the model before the call
    // survive.
    ids->strings.manufacturer = simOpt(o, "manufacturer", ids->strings.manufacturer.c_str());
    ids->strings.product = simOpt(o, "product", ids->strings.product.c_str());
    ids->strings.serial = simOpt(o, "serial", ids->strings.serial.c_str());
    // "super" or "5000" sets both flags, and "high" or "480" sets only high. Any other word, such
    // as "full" or "low", clears both, giving full-speed descriptors.
    std::string speed = simOpt(o, "speed", "high");
    ids->super = speed == "super" || speed == "5000";
    ids->high = ids->super || speed == "high" || speed == "480";
    return true;
}

// bcdUSB is 0x0300, 0x0200 or 0x0110 by speed, and endpoint 0 uses 64-byte packets. Each string
// index is 1, 2 or 3 when that string is present and 0 otherwise, matching the keys that
// stringTable fills.
void SimIds::device(DescriptorBuilder& b, uint8_t cls) const
{
    b.device(super ? 0x0300 : high ? 0x0200 : 0x0110, cls, 0, 0, 64,
             static_cast<unsigned>(vid), static_cast<unsigned>(pid), static_cast<unsigned>(bcd),
             strings.manufacturer.empty() ? 0 : 1, strings.product.empty() ? 0 : 2,
             strings.serial.empty() ? 0 : 3);
}

std::map<int, std::vector<uint8_t>> SimIds::stringTable() const
{
    std::map<int, std::vector<uint8_t>> t;
    // Index 0, the language table, is always present, even when the device has no strings.
    t[0] = {4, 3, 0x09, 0x04};
    if (!strings.manufacturer.empty())
        t[1] = stringDescriptor(strings.manufacturer);
    if (!strings.product.empty())
        t[2] = stringDescriptor(strings.product);
    if (!strings.serial.empty())
        t[3] = stringDescriptor(strings.serial);
    return t;
}
