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
        const char* e = nullptr;
        switch (*p) {
        case '&': e = "&amp;"; break;
        case '<': e = "&lt;"; break;
        case '>': e = "&gt;"; break;
        case '"': e = "&quot;"; break;
        case '\'': e = "&#39;"; break;
        default: break;
        }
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
