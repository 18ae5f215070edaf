// Library: platform.
// String routines and random texts.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// Copies text with every blank as "%20", stopping before out would pass
// size - 4; always terminated. Returns the length.
int blanksToPercent20(const char* text, char* out, int size);
// Compares up to n characters ignoring case (n < 0: whole strings, a length
// difference first). -1 for a null argument or n > 128.
int strCaseCmpN(const char* a, const char* b, int n);
// Copies text into buffer (size bytes) as far as it fits, the terminator
// only when there is room for it; the length copied (0 for no buffer).
int copyTruncated(const char* text, char* buffer, int size);
// Value of two hexadecimal digits of either case.
int hexByte(const char* two);
// Value of one hexadecimal digit of either case; -1 for any other character.
int hexDigit(char c);
// Whether text begins with prefix (both terminated, neither null).
inline bool startsWith(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}
inline bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}
// key (its first keyLength bytes) followed by index in decimal, as
// snprintf's "%.*s%d" writes it, into buf; the length, or -1 when it does
// not fit into size bytes with its terminator (buf is then undefined).
int keyWithIndex(char* buf, size_t size, const char* key, size_t keyLength, long index);
// The 32-bit word at p (any alignment).
uint32_t getU32(const void* p);

// n characters from 0-9, A-Z, a-z drawn from the system's strong random source.
void randomText(char* buf, int n);
// Draws 16 such characters and a terminator into buf, or into Tan when null.
void newTan(char* buf);
// The transaction number that command mails must quote.
extern char Tan[17];
