// Page variables of a request: entries "name\0value\0" appended to the
// request's variable buffer, which grows in 1024-byte steps. A newline in
// a name or value is stored as "<br>" and the newline.
#include "http_request.h"

#include <cstdlib>
#include <cstring>

namespace {

int newlines(const char* text, size_t n)
{
    int c = 0;
    for (size_t i = 0; i < n; ++i)
        c += text[i] == '\n';
    return c;
}

char* copyWithBreaks(char* out, const char* text, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (text[i] == '\n') {
            std::memcpy(out, "<br>", 4);
            out += 4;
        }
        *out++ = text[i];
    }
    *out++ = 0;
    return out;
}

}  // namespace

int HttpRequest::setVar(const char* name, const char* value, int len, int)
{
    if (!name || !value || len < 0)
        return 0;
    const size_t nameLen = std::strlen(name);
    const size_t valueLen = len == 0 ? std::strlen(value) : size_t(len);
    const size_t needed = nameLen + valueLen + 2 + 4 * size_t(newlines(name, nameLen) + newlines(value, valueLen));
    const size_t used = variables ? size_t(variablesEnd - variables) : 0;
    if (!variables || size_t(variablesSize) - used < needed) {
        size_t size = (used + nameLen + valueLen + 1026) / 1024 * 1024;
        if (size < used + needed)
            size = (used + needed + 1023) / 1024 * 1024;
        char* grown = static_cast<char*>(std::calloc(1, size));
        if (!grown)
            return 0;
        if (variables && used)
            std::memcpy(grown, variables, used);
        std::free(variables);
        variables = grown;
        variablesSize = int(size);
        variablesEnd = grown + used;
    }
    char* p = copyWithBreaks(variablesEnd, name, nameLen);
    variablesEnd = copyWithBreaks(p, value, valueLen);
    return 0;
}

const char* HttpRequest::varText(const char* name) const
{
    if (!name || !variables)
        return nullptr;
    for (const char* p = variables; p < variablesEnd;) {
        const char* value = p + std::strlen(p) + 1;
        if (std::strcmp(p, name) == 0)
            return value;
        p = value + std::strlen(value) + 1;
    }
    return nullptr;
}
