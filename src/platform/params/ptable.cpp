/*
 * PTable owns the parameter objects and finds them by key through several indexes. byKey_ is an
 * exact-key hash map, byFoldedKey_ is sorted without regard to case for prefix scans, and items_
 * is sorted by strcmp. When the installed items match the definition tables one for one, bySlot_
 * also holds them in definition order, so ScalarKey and FamilyKey lookups index it directly.
 * install builds every index, sets each owner and then fills refs_, and clear deletes the objects
 * and empties every index.
 */
#include "applog.h"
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

// Whether items are the definitions' objects in definition order: each
// slot's key is its line's key, followed by the member index in a family.
void PTable::indexSlots(const std::vector<Param*>& items)
{
    bySlot_.clear();
    // Any mismatch leaves bySlot_ empty, and key lookups then go by name.
    if (items.size() != pk::kSlots)
        return;
    size_t slot = 0;
    for (uint16_t line = 0; line < pk::detail::kLines; ++line) {
        const char* key = pk::detail::kKeys[line];
        const int first = pk::detail::kFirst[line];
        for (int m = 0; m < pk::detail::kMembers[line]; ++m, ++slot) {
            char member[kMaxKey + 12];
            // A family member's key is the line's key with first + m appended by keyWithIndex; a
            // failure to build it ends the check.
            if (first && keyWithIndex(member, sizeof member, key, std::strlen(key), first + m) < 0)
                return;
            if (std::strcmp(items[slot]->name, first ? member : key) != 0)
                return;
        }
    }
    // bySlot_ is filled only after every slot has matched.
    bySlot_ = items;
}

Param* PTable::ref(const ScalarKey& key)
{
    return bySlot_.empty() ? ref(key.key) : bySlot_[key.slot];
}

Param* PTable::ref(const FamilyKey& key, int index)
{
    if (!key.holds(index))
        return nullptr;
    if (!bySlot_.empty())
        return bySlot_[key.slotOf(index)];
    char name[kMaxKey + 12];
    if (keyWithIndex(name, sizeof name, key.key, std::strlen(key.key), index) < 0)
        return nullptr;
    return ref(name);
}

void PTable::install(std::vector<Param*> items)
{
    // indexSlots must run before the sort, since it compares against the definition order.
    indexSlots(items);
    std::sort(items.begin(), items.end(),
              [](const Param* a, const Param* b) { return std::strcmp(a->name, b->name) < 0; });
    for (size_t i = 1; i < items.size(); ++i) {
        if (!std::strcmp(items[i - 1]->name, items[i]->name)) {
            LOGF_ERROR("params", kLogStderr, "PTable: duplicate parameter key \"%s\"",
                       items[i]->name);
            // A duplicate key ends the process.
            abort();
        }
    }
    for (Param* p : items)
        p->owner = this;
    byFoldedKey_ = items;
    byKey_.clear();
    byKey_.reserve(items.size());
    for (Param* p : items)
        byKey_.emplace(p->name, p);
    // The stable sort keeps keys that differ only in case in strcmp order.
    std::stable_sort(byFoldedKey_.begin(), byFoldedKey_.end(),
                     [](const Param* a, const Param* b) { return strcasecmp(a->name, b->name) < 0; });
    items_ = std::move(items);
    // Runs last, since it looks up through bySlot_ or byKey_.
    resolveRefs();
}

void PTable::setEffects(ParamEffects* effects)
{
    effects_ = effects;
}

ParamEffects& PTable::fx()
{
    // Without effects of its own, the table uses defaultParamEffects().
    return effects_ ? *effects_ : defaultParamEffects();
}

void PTable::resolveRefs()
{
    const struct {
        const ScalarKey& key;
        Param* RefSet::*slot;
    } scalars[] = {
        {pk::relay_ctrl, &RefSet::relay_ctrl},
        {pk::relay_on, &RefSet::relay_on},
        {pk::relay_eves, &RefSet::relay_eves},
        {pk::monitoring, &RefSet::monitoring},
        {pk::moniflags, &RefSet::moniflags},
        {pk::autoSync, &RefSet::autoSync},
        {pk::sw_features, &RefSet::sw_features},
        {pk::syslogng, &RefSet::syslogng},
        {pk::syslogngdbg, &RefSet::syslogngdbg},
        {pk::syslogng_srv, &RefSet::syslogng_srv},
        {pk::sessKeys, &RefSet::sessKeys},
        {pk::any_name, &RefSet::any_name},
        {pk::wdav_bupauto, &RefSet::wdav_bupauto},
        {pk::fan_on, &RefSet::fan_on},
        {pk::disp_def, &RefSet::disp_def},
        {pk::disp_pwr, &RefSet::disp_pwr},
        {pk::disp_lnk, &RefSet::disp_lnk},
        {pk::disp_sdc, &RefSet::disp_sdc},
    };
    for (const auto& e : scalars)
        refs_.*e.slot = ref(e.key);
    refs_.notibup_1 = ref(pk::notibup_, 1);
    refs_.notibup_2 = ref(pk::notibup_, 2);
}

Param* PTable::ref(const char* key)
{
    if (!key)
        return nullptr;
    const auto it = byKey_.find(key);
    return it == byKey_.end() ? nullptr : it->second;
}

Param* PTable::find(const char* key, size_t keyLen, uint32_t index)
{
    // Index 0 is refused. kAsGiven uses the key as it is; any other index appends its low 16 bits
    // to the key.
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
    // Hidden parameters are not returned by find, though ref returns them.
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
    // The keys that start with prefix (without regard to case) lie together
    // in byFoldedKey_.
    auto it = std::lower_bound(byFoldedKey_.begin(), byFoldedKey_.end(), prefix,
                               [prefixLen](const Param* p, const char* k) {
                                   // The comparison looks only at the first prefixLen characters,
                                   // so all keys sharing them compare equal and form one run.
                                   return strncasecmp(p->name, k, prefixLen) < 0;
                               });
    for (; it != byFoldedKey_.end() && strncasecmp((*it)->name, prefix, prefixLen) == 0; ++it) {
        const Param* p = *it;
        if (p->getFlags() & (PF_HIDDEN | PF_NOSNMP))
            continue;
        if (std::strlen(p->name) < prefixLen)
            continue;
        // atoi reads the digits after the prefix: "notibup_12" with prefix "notibup_" gives 12,
        // and a suffix that is not a number gives 0, which never raises best.
        int i = atoi(p->name + prefixLen);
        if (i > best)
            best = i;
    }
    return best;
}

void PTable::clear()
{
    // The table deletes its objects, so no pointer obtained from it may be used after clear.
    std::lock_guard<std::mutex> l(mtx_);
    for (Param*& p : items_) {
        delete p;
        p = nullptr;
    }
    items_.clear();
    byFoldedKey_.clear();
    byKey_.clear();
    bySlot_.clear();
    refs_ = RefSet();
}
