// Library: platform.
// Password crypt form, base64 and HTML escaping.
#pragma once
#include <cstddef>
#include <string>

// Longest password that has a crypt form, and the size of that form with
// its terminator (salt + 11 characters per 8-character chunk).
constexpr int kCryptMaxPassword = 32;
constexpr int kCryptFormSize = 2 + 11 * 4 + 1;

// Writes the crypt form of password (length, 0: NUL-terminated) into out
// (kCryptFormSize bytes). False for more than 32 characters.
bool cryptHash(const char* password, int length, char* out);
// The crypt form on the heap (free()), null for length < 1 or when hashing fails.
char* cryptNew(const char* password, int length);
// True when password (length, -1: NUL-terminated) hashes to stored.
bool cryptCheck(const char* password, int length, const char* stored);

// Base64 of data into out (outSize bytes, terminated), lines of 80
// characters ended by CR LF, the first line shortened by startColumn.
// Returns the characters written.
int base64Encode(const unsigned char* data, int length, char* out, int outSize, int startColumn);
// Decodes base64 text up to the first character outside the alphabet
// (padding, line break, end). Returns the bytes written.
int base64Decode(const char* text, unsigned char* out, int outSize);

// Copies text with blanks, quotes, '&' (unless before '#'), apostrophes,
// '<' and '>' as character entities, stopping before out reaches
// outSize - 8 characters. Returns the length.
int htmlEscape(const char* text, char* out, int outSize);

// Copies text with '&', '<', '>', '"' and '\'' as character entities, safe
// inside element text and quoted attribute values; stops before an
// entity or character that would not fit with the terminator. Returns the
// length.
int htmlAttrEscape(const char* text, char* out, int outSize);

// The entities of htmlEscaped: htmlAttrEscape's, or htmlEscape's (blanks
// as "&nbsp;", character references kept).
enum class HtmlEscape { attribute, blanks };
// The whole text escaped, however long: it ends at its first zero byte, or
// after length bytes; "" for null.
std::string htmlEscaped(const char* text, size_t length, HtmlEscape form = HtmlEscape::attribute);
std::string htmlEscaped(const char* text, HtmlEscape form = HtmlEscape::attribute);
std::string htmlEscaped(const std::string& text, HtmlEscape form = HtmlEscape::attribute);
