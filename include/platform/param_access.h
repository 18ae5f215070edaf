// Library: platform.
// Reading and setting configuration values by key.
//
// A key is a parameter name; families ("usb_owner_", "dsv_accctrl_") take a
// 1-based index, 0 meaning "no index". These calls serve code that reads a
// value now and then; code on a hot path keeps a reference to the parameter
// object itself once the parameter table provides one.
#pragma once
#include <string>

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
