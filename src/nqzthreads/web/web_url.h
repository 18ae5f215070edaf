// Library: web.
//
// Request URL handling: splitting and decoding the request target,
// normalising its path (with the language suffix) and decoding form text.
// All work in place on NUL-terminated text and share no state.
#pragma once
#include <cstddef>

// Decodes '%XX' (either case) and '+' (a blank) of the path in place; '?'
// ends the path and the query starts after it; '#' ends the path, and a '?'
// after it starts the query. The query is not decoded; *query points to it
// (null when there is none). False for a '%' with fewer than two characters
// after it (a '%' before two non-hex characters stays). *hadNul: a "%00"
// cut the path.
bool splitUrl(char* text, char** query, bool* hadNul = nullptr);

// Drops, after each '/', further '/', "./" and "../"; takes a language
// suffix "_xy" (x not a digit) before the end or a '.' out of the path into
// lang (3 bytes); blanks become '_'. "/help/helpxy..." gives the language
// xy when no suffix was found. lang is left alone when no code was found.
void normalizePath(char* path, char* lang);

// '+' to a blank and '%XX' to its byte, in place; a '%' not followed by two
// hex digits stays. Returns the new length.
int formDecode(char* text);
// The same over length bytes (the text need not end in NUL); the result is
// NUL-terminated when there is room (length < size of the buffer).
int formDecode(char* text, int length);

// True when the path still holds a ".." segment: such a path is never
// served.
bool pathEscapes(const char* path);
