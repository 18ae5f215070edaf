// Library: platform.
// Typed handles of the configuration parameters, made from paramdefs.def.
//
// Every definition line gives one constant in namespace pk with the line's
// key as its name: pk::ip_addr, pk::dsv_pkkey_. A scalar's handle is a
// ParamKey<Class>, a family's a ParamFamily<Class> that needs the member
// index; Class is the parameter's class (PInt, PCharP, P3List...). A
// mistyped name does not compile, and a handle names its parameter for grep.
//
// A handle carries the parameter's slot: its place in the definition order,
// which is the order createParams() makes the objects in. A table built from
// the definitions finds a handle's object by slot without a key search or a
// key text built per lookup (PTable::ref and find take handles).
//
// The handles are constants: no locking.
#pragma once
#include "param.h"
#include <cstdint>
#include <cstring>
#include <type_traits>

// What every handle holds: the definition's slot, its key (a family's key
// is the member key without the index) and a family's index range.
struct ParamKeyBase {
    constexpr ParamKeyBase(uint16_t slot, const char* key, int first, int last)
        : slot(slot), first(uint8_t(first)), last(uint8_t(last)), key(key)
    {
    }
    uint16_t slot;
    uint8_t first;
    uint8_t last;
    const char* key;
};

// A single parameter.
struct ScalarKey : ParamKeyBase {
    using ParamKeyBase::ParamKeyBase;
};

// A family; member n (first..last) is the key followed by n.
struct FamilyKey : ParamKeyBase {
    using ParamKeyBase::ParamKeyBase;
    bool holds(int index) const { return index >= first && index <= last; }
    // The slot of member index (holds(index) must be true).
    uint16_t slotOf(int index) const { return uint16_t(slot + index - first); }
};

template <class T>
struct ParamKey : ScalarKey {
    using Type = T;
    using ScalarKey::ScalarKey;
};

template <class T>
struct ParamFamily : FamilyKey {
    using Type = T;
    using FamilyKey::FamilyKey;
};

namespace pk {
namespace detail {
// Members per definition line, in definition order.
constexpr uint16_t kMembers[] = {
#define PARAM(cls, key, first, last, ...) uint16_t((first) ? (last) - (first) + 1 : 1),
#include "paramdefs.def"
#undef PARAM
};

// Keys and first member index per definition line.
constexpr const char* kKeys[] = {
#define PARAM(cls, key, ...) #key,
#include "paramdefs.def"
#undef PARAM
};
constexpr uint8_t kFirst[] = {
#define PARAM(cls, key, first, ...) uint8_t(first),
#include "paramdefs.def"
#undef PARAM
};

// The definition lines by name.
enum Line : uint16_t {
#define PARAM(cls, key, ...) key,
#include "paramdefs.def"
#undef PARAM
    kLines
};

constexpr uint16_t slotOf(uint16_t line)
{
    uint16_t slot = 0;
    for (uint16_t i = 0; i < line; ++i)
        slot = uint16_t(slot + kMembers[i]);
    return slot;
}

template <class T, int First>
using KeyOf = typename std::conditional<First == 0, ParamKey<T>, ParamFamily<T>>::type;
}  // namespace detail

// Objects made from the definitions.
constexpr uint16_t kSlots = detail::slotOf(detail::kLines);

#define PARAM(cls, key, first, last, ...) \
    inline constexpr detail::KeyOf<cls, first> key{detail::slotOf(detail::key), #key, first, last};
#include "paramdefs.def"
#undef PARAM
}  // namespace pk
