#include "ptable.h"
#include "param_effects.h"
#include "strutil.h"
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>

PTable::PTable() = default;

PTable::PTable(std::vector<Param*> items, ParamEffects* effects) : effects_(effects)
{
    install(std::move(items));
}

void PTable::install(std::vector<Param*> items)
{
    std::sort(items.begin(), items.end(),
              [](const Param* a, const Param* b) { return std::strcmp(a->name, b->name) < 0; });
    for (size_t i = 1; i < items.size(); ++i) {
        if (!std::strcmp(items[i - 1]->name, items[i]->name)) {
            fprintf(stderr, "PTable: duplicate parameter key \"%s\"\n", items[i]->name);
            abort();
        }
    }
    for (Param* p : items)
        p->owner = this;
    items_ = std::move(items);
    resolveRefs();
}

void PTable::setEffects(ParamEffects* effects)
{
    effects_ = effects;
}

ParamEffects& PTable::fx()
{
    return effects_ ? *effects_ : defaultParamEffects();
}

void PTable::resolveRefs()
{
    RefSet& r = refs_;
    struct {
        const char* key;
        Param** slot;
    } const table[] = {
        {"relay_ctrl", &r.relay_ctrl},     {"relay_on", &r.relay_on},
        {"relay_eves", &r.relay_eves},     {"monitoring", &r.monitoring},
        {"moniflags", &r.moniflags},       {"autoSync", &r.autoSync},
        {"sw_features", &r.sw_features},   {"notibup_1", &r.notibup_1},
        {"notibup_2", &r.notibup_2},       {"syslogng", &r.syslogng},
        {"syslogngdbg", &r.syslogngdbg},   {"syslogng_srv", &r.syslogng_srv},
        {"sessKeys", &r.sessKeys},         {"any_name", &r.any_name},
        {"wdav_bupauto", &r.wdav_bupauto}, {"fan_on", &r.fan_on},
        {"disp_def", &r.disp_def},         {"disp_pwr", &r.disp_pwr},
        {"disp_lnk", &r.disp_lnk},         {"disp_sdc", &r.disp_sdc},
    };
    for (const auto& e : table)
        *e.slot = ref(e.key);
}

Param* PTable::ref(const char* key)
{
    if (!key)
        return nullptr;
    auto it = std::lower_bound(items_.begin(), items_.end(), key,
                               [](const Param* p, const char* k) { return std::strcmp(p->name, k) < 0; });
    if (it == items_.end() || std::strcmp((*it)->name, key))
        return nullptr;
    return *it;
}

Param* PTable::find(const char* key, size_t keyLen, uint32_t index)
{
    if (!key || keyLen > kMaxKey || index == 0)
        return nullptr;
    char buf[64];
    if (index == kAsGiven) {
        size_t n = strnlen(key, keyLen);
        std::memcpy(buf, key, n);
        buf[n] = 0;
    } else {
        if (keyWithIndex(buf, sizeof buf, key, strnlen(key, keyLen), long(index & 0xffff)) < 0)
            return nullptr;
    }
    Param* p = ref(buf);
    return p && !p->hidden() ? p : nullptr;
}

Param* PTable::find(const char* key)
{
    return key ? find(key, std::strlen(key)) : nullptr;
}

Param* const* PTable::items(int* count)
{
    if (count)
        *count = int(items_.size());
    return items_.data();
}

int PTable::countVisible(uint32_t mask)
{
    int n = 0;
    for (Param* p : items_)
        if (!(p->getFlags() & (mask | PF_HIDDEN)))
            ++n;
    return n;
}

Param* PTable::nthVisible(int n, uint32_t mask)
{
    if (n < 0)
        return nullptr;
    for (Param* p : items_)
        if (!(p->getFlags() & (mask | PF_HIDDEN)) && n-- == 0)
            return p;
    return nullptr;
}

int PTable::maxIndex(const char* prefix, size_t prefixLen)
{
    int best = 0;
    if (!prefix)
        return 0;
    for (Param* p : items_) {
        if (p->getFlags() & (PF_HIDDEN | PF_NOSNMP))
            continue;
        if (strncasecmp(p->name, prefix, prefixLen))
            continue;
        if (std::strlen(p->name) < prefixLen)
            continue;
        int i = atoi(p->name + prefixLen);
        if (i > best)
            best = i;
    }
    return best;
}

void PTable::clear()
{
    std::lock_guard<std::mutex> l(mtx_);
    for (Param*& p : items_) {
        delete p;
        p = nullptr;
    }
    items_.clear();
    refs_ = RefSet();
}
