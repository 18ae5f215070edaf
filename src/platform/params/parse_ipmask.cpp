/*
 * Parses dotted IPv4 text, where '*' may stand for the trailing bytes, into an address and a mask.
 * Each given number sets its address byte and a 0xff mask byte. Both results are also written as
 * text, and the function returns true for four numbers or for any '*'.
 */
#include "ptable.h"
#include <cstring>

bool parseIpMask(const char* text, uint32_t* addr, uint32_t* mask, char* textBuf, size_t textSize)
{
    int b[4] = {0, 0, 0, 0};
    // sscanf stops at the first part that is not a number, so "10.1.*" gives n = 2.
    int n = text ? sscanf(text, "%d.%d.%d.%d", &b[0], &b[1], &b[2], &b[3]) : 0;
    if (n < 0)
        n = 0;
    bool wild = text && std::strchr(text, '*');
    uint32_t a = 0, m = 0;
    char at[32] = "0.0.0.0";
    char mt[32];
    std::strcpy(mt, wild ? "255.255.255.255" : "0.0.0.0");
    // No number: a bare "*" gives address 0 and mask all ones; otherwise both are 0. With 1 to 3
    // numbers and no '*', both stay 0 and false is returned.
    if (n == 0) {
        m = wild ? 0xffffffffu : 0;
    } else if (n == 4 || wild) {
        size_t ap = 0, mp = 0;
        for (int i = 0; i < 4; ++i) {
            a <<= 8;
            m <<= 8;
            bool got = i < n;
            if (got) {
                // Only the low 8 bits of each number are kept, so 300 becomes 44.
                a |= uint32_t(b[i]) & 0xff;
                m |= 0xff;
            }
            char sep = i < 3 ? '.' : ' ';
            ap += snprintf(at + ap, sizeof at - ap, "%d%c", got ? (b[i] & 0xff) : 0, sep);
            mp += snprintf(mt + mp, sizeof mt - mp, "%d%c", got ? 255 : 0, sep);
        }
    }
    if (addr)
        *addr = a;
    if (mask)
        *mask = m;
    if (textBuf && textSize)
        snprintf(textBuf, textSize, " IpAddr:%s IpMask:%s", at, mt);
    return n == 4 || wild;
}
