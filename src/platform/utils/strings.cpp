#include "strutil.h"
#include <cctype>
#include <cstring>

int blanksToPercent20(const char* text, char* out, int size)
{
    if (!out || size <= 0)
        return 0;
    int n = 0;
    for (const char* p = text; p && *p; ++p) {
        int add = *p == ' ' ? 3 : 1;
        if (n + add > size - 4)
            break;
        if (*p == ' ') {
            std::memcpy(out + n, "%20", 3);
        } else {
            out[n] = *p;
        }
        n += add;
    }
    out[n] = 0;
    return n;
}

int strCaseCmpN(const char* a, const char* b, int n)
{
    if (!a || !b || n > 128)
        return -1;
    if (n < 0) {
        int la = (int)std::strlen(a);
        int lb = (int)std::strlen(b);
        if (la != lb)
            return la - lb;
        n = la;
    }
    for (int i = 0; i < n; ++i) {
        int ca = std::toupper((unsigned char)a[i]);
        int cb = std::toupper((unsigned char)b[i]);
        if (ca != cb)
            return ca - cb;
        if (!ca)
            break;
    }
    return 0;
}

int hexByte(const char* two)
{
    int v = 0;
    for (int i = 0; i < 2; ++i) {
        int c = (unsigned char)two[i];
        int d = std::isdigit(c) ? c - '0' : (std::isxdigit(c) ? std::toupper(c) - 'A' + 10 : 0);
        v = v << 4 | d;
    }
    return v;
}

int copyTruncated(const char* text, char* buffer, int size)
{
    if (!buffer || size <= 0)
        return 0;
    int n = int(std::strlen(text));
    if (n > size)
        n = size;
    std::memcpy(buffer, text, size_t(n));
    if (n < size)
        buffer[n] = 0;
    return n;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

uint32_t getU32(const void* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

int keyWithIndex(char* buf, size_t size, const char* key, size_t keyLength, long index)
{
    char digits[24];
    int n = 0;
    // Digits from the lowest, negated one by one so that LONG_MIN works.
    long rest = index;
    do {
        const long d = rest % 10;
        digits[n++] = char('0' + (d < 0 ? -d : d));
        rest /= 10;
    } while (rest != 0);
    const size_t total = keyLength + size_t(n) + (index < 0 ? 1 : 0);
    if (!buf || total + 1 > size)
        return -1;
    std::memcpy(buf, key, keyLength);
    char* p = buf + keyLength;
    if (index < 0)
        *p++ = '-';
    while (n > 0)
        *p++ = digits[--n];
    *p = 0;
    return int(total);
}
