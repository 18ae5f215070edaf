// Library: platform.
//
// The "Alternative names" text of the certificate forms in the form the
// generator's subjectAltName takes: entries separated by commas (or
// blanks), each "IP:" with an IPv4 or IPv6 address or "DNS:" with a host
// name ("*." in front allowed). A bare address gets "IP:", a bare host
// name "DNS:"; the prefixes may be typed in any case. No other kind of
// name is taken. Pure text work: no state, any thread.
#pragma once
#include <string>

// The entries of text joined by ", " into *out ("" for a text without
// entries). False, *out untouched, when an entry is neither an address nor
// a host name (or names another kind, "email:", "URI:", ...).
bool certAltNames(const std::string& text, std::string* out);
