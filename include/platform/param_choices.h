// Library: platform.
// A list parameter's choice as an enum instead of its row key's text.
//
// Each enum names the rows of one list of paramlists.def in the list's
// order, by their keys ("---" is none); ChoiceRows<E> holds those keys. The
// choice is found by the row key the parameter holds, so a table whose list
// rows come in another order (a test's) answers the same. A parameter that
// does not exist, or holds no row, gives kNoChoice<E>, equal to no
// enumerator (as its empty text equals no key). The ParamChoices tests
// check every enum against its list.
//
// Reads lock the parameter for the copy of its key, nothing else.
#pragma once
#include "param_keys.h"

enum class WifiMode { infra, sap };
enum class RelayMode { fix, eve, stat };
enum class SmtpSecurity { none, tls, ssl };
enum class EapMethod { none, MD5, TLS, TTLS, PEAP, FAST };
enum class ProtectionTest { off, on, test };
enum class PortPower { on, off, fail };

// The row keys of enum E's list, in enumerator order.
template <class E>
struct ChoiceRows;
template <>
struct ChoiceRows<WifiMode> {
    static constexpr const char* keys[] = {"infra", "sap"};
};
template <>
struct ChoiceRows<RelayMode> {
    static constexpr const char* keys[] = {"fix", "eve", "stat"};
};
template <>
struct ChoiceRows<SmtpSecurity> {
    static constexpr const char* keys[] = {"---", "tls", "ssl"};
};
template <>
struct ChoiceRows<EapMethod> {
    static constexpr const char* keys[] = {"---", "MD5", "TLS", "TTLS", "PEAP", "FAST"};
};
template <>
struct ChoiceRows<ProtectionTest> {
    static constexpr const char* keys[] = {"off", "on", "test"};
};
template <>
struct ChoiceRows<PortPower> {
    static constexpr const char* keys[] = {"on", "off", "fail"};
};

// Equal to no enumerator of E.
template <class E>
constexpr E kNoChoice = E(-1);

// The place of the parameter's row key in keys[0..count), or -1.
int paramChoiceIndex(const ScalarKey& key, const char* const* keys, int count);
int paramChoiceIndex(const FamilyKey& key, int index, const char* const* keys, int count);

// The choice of a list parameter: paramChoice<WifiMode>(pk::wifi_mode).
template <class E>
E paramChoice(const ParamKey<P3List>& key)
{
    const auto& keys = ChoiceRows<E>::keys;
    return E(paramChoiceIndex(key, keys, int(sizeof keys / sizeof keys[0])));
}
template <class E>
E paramChoice(const ParamFamily<P3List>& key, int index)
{
    const auto& keys = ChoiceRows<E>::keys;
    return E(paramChoiceIndex(key, index, keys, int(sizeof keys / sizeof keys[0])));
}
