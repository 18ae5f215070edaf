// What the parameter values borrow from the rest of the runtime core:
// translation, the password crypt form and the address-with-prefix check.
// Kept in one place so the values do not care where each one lives.
#pragma once
#include <cstddef>
#include <string>

// The translated display text of a message id.
const char* paramXlate(const char* msgid);
// Crypt form of a password; "" when it cannot be hashed.
std::string paramCryptNew(const char* text, size_t length);
// Whether the password hashes to the stored crypt form.
bool paramCryptCheck(const char* text, size_t length, const std::string& stored);
// An IPv4 or IPv6 address with an optional "/prefix".
bool paramParseAddrPrefix(const char* text);
