// Library: platform.
// Reading and setting configuration values by key.
//
// Code names a parameter by its handle (param_keys.h): pk::ip_addr, or a
// family handle and the member index, pk::usb_owner_ and 3. The handle finds
// the object in the process's table without a key search. The forms taking
// a key text serve keys that come from outside (form fields, templates,
// SNMP); families ("usb_owner_") then take a 1-based index, 0 meaning "no
// index".
//
// The code that owns a parameter reads and sets it whether or not the model
// shows it; paramExists alone answers for the visible ones. Each call locks
// the parameter object for its copy or set, nothing else.
#pragma once
#include "ip_addr.h"
#include "param_keys.h"
#include <string>
#include <type_traits>

// True when the switch (or list) value is on.
bool paramOn(const ScalarKey& key);
bool paramOn(const FamilyKey& key, int index);
// Numeric value; dflt when the parameter is missing or not numeric.
long paramInt(const ScalarKey& key, long dflt = 0);
long paramInt(const FamilyKey& key, int index, long dflt = 0);
// Value text (the stored form); "" when the member does not exist.
std::string paramText(const ScalarKey& key);
std::string paramText(const FamilyKey& key, int index);
// Sets the value from text, without commit. False when refused.
bool paramSet(const ScalarKey& key, const char* text);
bool paramSet(const FamilyKey& key, int index, const char* text);
// True when the parameter exists and is visible.
bool paramExists(const ScalarKey& key);
bool paramExists(const FamilyKey& key, int index);

// An address parameter's value (PIp4Addr, PIpAddr, PIp6Addr) as an address,
// not parsed again from its text; unset (family 0) when the member does
// not exist or holds no address.
IpAddr paramAddrOf(const ScalarKey& key);
IpAddr paramAddrOf(const FamilyKey& key, int index);
template <class T, class = std::enable_if_t<std::is_base_of<PIp4Addr, T>::value>>
IpAddr paramAddr(const ParamKey<T>& key)
{
    return paramAddrOf(key);
}
template <class T, class = std::enable_if_t<std::is_base_of<PIp4Addr, T>::value>>
IpAddr paramAddr(const ParamFamily<T>& key, int index)
{
    return paramAddrOf(key, index);
}

// The same by key text.

// True when the switch (or list) value is on.
bool paramOn(const char* key, int index = 0);
// Numeric value; dflt when the parameter is missing or not numeric.
long paramInt(const char* key, int index = 0, long dflt = 0);
// Value text; "" when the parameter is missing.
std::string paramText(const char* key, int index = 0);
// Sets the value from text, without commit. False when refused or missing.
bool paramSet(const char* key, const char* text, int index = 0);
// True when the parameter exists (and is visible).
bool paramExists(const char* key, int index = 0);
