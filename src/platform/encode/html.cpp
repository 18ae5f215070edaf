#include "encode.h"
#include <cstring>

namespace {

struct Entity {
    char c;
    const char* text;
};

const Entity kEntities[] = {
    {' ', "&nbsp;"}, {'"', "&quot;"}, {'&', "&amp;"}, {'\'', "&apos;"}, {'<', "&lt;"}, {'>', "&gt;"},
};

const char* entityOf(const char* p)
{
    // A character reference ("&#...") passes as it is.
    if (p[0] == '&' && p[1] == '#')
        return nullptr;
    for (const Entity& e : kEntities)
        if (e.c == *p)
            return e.text;
    return nullptr;
}

// The entity of a character in element text and quoted attribute values;
// null when it stands as it is.
const char* attrEntityOf(char c)
{
    switch (c) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '"':
        return "&quot;";
    case '\'':
        return "&#39;";
    default:
        return nullptr;
    }
}

}  // namespace

int htmlEscape(const char* text, char* out, int outSize)
{
    if (!out || outSize <= 0)
        return 0;
    int n = 0;
    for (const char* p = text; p && *p && n < outSize - 8; ++p) {
        if (const char* e = entityOf(p)) {
            size_t len = std::strlen(e);
            std::memcpy(out + n, e, len);
            n += (int)len;
        } else {
            out[n++] = *p;
        }
    }
    out[n] = 0;
    return n;
}

int htmlAttrEscape(const char* text, char* out, int outSize)
{
    if (!out || outSize <= 0)
        return 0;
    int n = 0;
    for (const char* p = text; p && *p; ++p) {
        const char* e = attrEntityOf(*p);
        const int len = e ? int(std::strlen(e)) : 1;
        if (n + len >= outSize)
            break;
        if (e)
            std::memcpy(out + n, e, size_t(len));
        else
            out[n] = *p;
        n += len;
    }
    out[n] = 0;
    return n;
}

std::string htmlEscaped(const char* text, size_t length, HtmlEscape form)
{
    std::string out;
    if (!text)
        return out;
    const size_t n = strnlen(text, length);
    out.reserve(n + n / 4);
    for (size_t i = 0; i < n; ++i) {
        // A character reference at the end of the length is not one.
        const char two[2] = {text[i], i + 1 < n ? text[i + 1] : '\0'};
        const char* e = form == HtmlEscape::blanks ? entityOf(two) : attrEntityOf(text[i]);
        if (e)
            out += e;
        else
            out += text[i];
    }
    return out;
}

std::string htmlEscaped(const char* text, HtmlEscape form)
{
    return htmlEscaped(text, text ? std::strlen(text) : 0, form);
}

std::string htmlEscaped(const std::string& text, HtmlEscape form)
{
    return htmlEscaped(text.c_str(), text.size(), form);
}
