#include "mail_text.h"
#include "param.h"
#include "paramdefs.h"
#include "ptable.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool mailRoom(ioBuffer& b, int more)
{
    const int offset = b.data && b.base ? int(b.data - b.base) : 0;
    const int need = offset + b.length + more + 1;
    if (need <= b.capacity)
        return true;
    if (b.base && !b.owned)
        return false;
    int cap = b.capacity > 0 ? b.capacity : 256;
    while (cap < need)
        cap *= 2;
    char* mem = static_cast<char*>(std::realloc(b.base, size_t(cap)));
    if (!mem)
        return false;
    b.base = mem;
    b.data = mem + offset;
    b.capacity = cap;
    b.owned = 1;
    return true;
}

int mailf(ioBuffer& b, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n < 0)
        return n;
    if (n < int(sizeof small)) {
        mailAppend(b, small, n);
        return n;
    }
    std::string big(size_t(n) + 1, '\0');
    va_start(ap, format);
    std::vsnprintf(&big[0], big.size(), format, ap);
    va_end(ap);
    mailAppend(b, big.data(), n);
    return n;
}

bool mailAppend(ioBuffer& b, const char* data, int n)
{
    if (n <= 0)
        return true;
    bool all = mailRoom(b, n);
    if (!b.base)
        return false;
    if (!b.data)
        b.data = b.base;
    const int offset = int(b.data - b.base);
    int room = b.capacity - offset - b.length - 1;
    if (room < 0)
        room = 0;
    const int take = n < room ? n : room;
    std::memcpy(b.data + b.length, data, size_t(take));
    b.length += take;
    b.data[b.length] = 0;
    return all && take == n;
}

std::string zoneOffsetLabel()
{
    P3List* p = paramTable().find(pk::ntp_tzone);
    if (!p || p->current() < 0)
        return "";
    char buf[128] = "";
    if (p->getText(P3List::kValue | P3List::kCurrent, buf, sizeof buf) <= 0)
        return "";
    return buf;
}
