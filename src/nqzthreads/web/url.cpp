/*
 * Decodes and cleans the request target in place. splitUrl percent-decodes the path up to '?' or
 * '#' and points at the query. normalizePath squeezes repeated slashes and "./" or "../" after a
 * slash, and moves a two-letter language suffix out into lang. formDecode decodes form text, and
 * pathEscapes reports any ".." segment that is still present. Each function writes over its own
 * input and the output is never longer than the input, so no buffer has to grow.
 */
#include "web_url.h"
#include "strutil.h"
#include <cctype>
#include <cstring>

bool splitUrl(char* text, char** query, bool* hadNul)
{
    if (query)
        *query = nullptr;
    if (hadNul)
        *hadNul = false;
    if (!text)
        return false;
    // in reads and out writes in the same buffer; out never passes in, because three input bytes
    // "%41" become one output byte.
    char* in = text;
    char* out = text;
    while (*in) {
        char c = *in;
        if (c == '?') {
            if (query)
                *query = in + 1;
            break;
        }
        if (c == '#') {
            // The path stops at '#', but a later '?' still starts the query: "/a#frag?x=1" gives
            // the path "/a" and the query "x=1".
            char* q = std::strchr(in + 1, '?');
            if (query && q)
                *query = q + 1;
            break;
        }
        if (c == '%') {
            // A '%' with fewer than two characters after it fails, and whatever was already
            // decoded stays written into text.
            if (!in[1] || !in[2])
                return false;
            const int hi = hexDigit(in[1]);
            const int lo = hexDigit(in[2]);
            if (hi >= 0 && lo >= 0) {
                *out = char(hi * 16 + lo);
                // A "%00" writes a NUL into the path, so any C-string reader sees the path end
                // there; hadNul lets the caller notice this.
                if (*out == 0 && hadNul)
                    *hadNul = true;
                ++out;
                in += 3;
                continue;
            }
            *out++ = *in++;
            continue;
        }
        *out++ = c == '+' ? ' ' : c;
        ++in;
    }
    // The path ends here; a query keeps its place behind it.
    *out = 0;
    return true;
}

void normalizePath(char* path, char* lang)
{
    if (!path)
        return;
    bool found = false;
    char* in = path;
    char* out = path;
    while (*in) {
        if (*in == '/') {
            *out++ = *in++;
            // Drop further '/', "./" and "../" after a '/'.
            for (;;) {
                // Example: "//a/./../b" becomes "/a/b". A "../" is dropped, not resolved against
                // the segment before it.
                if (*in == '/') {
                    ++in;
                } else if (in[0] == '.' && in[1] == '/') {
                    in += 2;
                } else if (in[0] == '.' && in[1] == '.' && in[2] == '/') {
                    in += 3;
                } else {
                    break;
                }
            }
            continue;
        }
        // "/index_de.htm" becomes "/index.htm" with lang "de". A suffix such as "_1x" is kept,
        // because its first character is a digit.
        if (*in == '_' && in[1] && in[2] && !std::isdigit(static_cast<unsigned char>(in[1])) &&
            (in[3] == 0 || in[3] == '.')) {
            if (lang) {
                lang[0] = in[1];
                lang[1] = in[2];
                lang[2] = 0;
            }
            found = true;
            in += 3;
            continue;
        }
        *out++ = *in == ' ' ? '_' : *in;
        ++in;
    }
    *out = 0;
    // "/help/helpde.htm" (16 characters, more than 15) gives lang "de" from offsets 10 and 11.
    if (!found && lang && std::strlen(path) > 15 && std::strncmp(path, "/help/help", 10) == 0) {
        lang[0] = path[10];
        lang[1] = path[11];
        lang[2] = 0;
    }
}

int formDecode(char* text, int length)
{
    // A length of 0 leaves an empty string. A null text or a negative length changes nothing and
    // returns 0.
    if (!text || length <= 0) {
        if (text && length == 0)
            text[0] = 0;
        return 0;
    }
    int o = 0;
    for (int i = 0; i < length; ++i) {
        char c = text[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%' && i + 2 < length && hexDigit(text[i + 1]) >= 0 &&
                   hexDigit(text[i + 2]) >= 0) {
            c = char(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
            i += 2;
        }
        text[o++] = c;
    }
    // When nothing was decoded, o equals length and no NUL is written here, so the caller must
    // supply the terminator.
    if (o < length)
        text[o] = 0;
    return o;
}

int formDecode(char* text)
{
    if (!text)
        return 0;
    const int n = int(std::strlen(text));
    const int o = formDecode(text, n);
    // o is at most strlen(text), so this NUL always falls inside the original string's bytes.
    text[o] = 0;
    return o;
}

bool pathEscapes(const char* path)
{
    if (!path)
        return true;
    // Each ".." counts only as a whole segment: "/a/../b" and ".." escape, "/a..b" and "/..x" do
    // not. A null path counts as escaping.
    for (const char* p = path; (p = std::strstr(p, "..")) != nullptr; ++p) {
        const bool startSeg = p == path || p[-1] == '/';
        const bool endSeg = p[2] == 0 || p[2] == '/';
        if (startSeg && endSeg)
            return true;
    }
    return false;
}
