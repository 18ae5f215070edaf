// The texts the supplicant sends back: replies and event lines. Pure
// functions on outside bytes (not NUL-terminated, any length).
#pragma once
#include <cstddef>
#include <string>

namespace wpa {

constexpr int kEventRows = 10;
// The prefix of event table row i ("<3>CTRL-EVENT-BSS-REMOVED", ...).
extern const char* const eventPrefixes[kEventRows];
// The first row whose prefix the text starts with; -1 when none.
int eventRow(const char* text, size_t length);
// Exactly the three bytes "OK\n".
bool isOk(const char* reply, int length);
// The network id of an "ADD_NETWORK" answer: its text up to the newline,
// decimal digits only, at most 15; false otherwise (also without newline).
bool networkId(const char* reply, int length, char out[16]);
// Whether an administrator's extra network line "<field> <value>" may be
// sent: a field of [a-z0-9_] that names no file the supplicant would read
// or write. False with the reason in *why.
bool addonAllowed(const char* text, size_t length, std::string* why);

}  // namespace wpa
