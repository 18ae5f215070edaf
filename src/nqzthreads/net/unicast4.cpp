#include "unicast4.h"

#include <arpa/inet.h>

namespace unicast4 {

bool usableClass(uint32_t addr)
{
    const uint32_t a = ntohl(addr);
    const uint32_t first = a >> 24;
    return a != 0 && first != 127 && first < 224;
}

bool subnetEdge(uint32_t addr, uint32_t member, int prefix)
{
    if (prefix < 1 || prefix > 30)
        return false;
    const uint32_t mask = ~uint32_t(0) << (32 - prefix);
    const uint32_t a = ntohl(addr), m = ntohl(member);
    if ((a & mask) != (m & mask))
        return false;
    const uint32_t host = a & ~mask;
    return host == 0 || host == ~mask;
}

bool sameSubnet(uint32_t a, uint32_t b, int prefix)
{
    if (prefix < 1 || prefix > 32)
        return true;
    const uint32_t mask = ~uint32_t(0) << (32 - prefix);
    return (ntohl(a) & mask) == (ntohl(b) & mask);
}

int maskPrefix(uint32_t mask)
{
    const uint32_t m = ntohl(mask);
    if (m == 0 || m == ~uint32_t(0))
        return -1;
    const uint32_t hostBits = ~m;
    if (hostBits & (hostBits + 1))
        return -1;  // a one after a zero
    int n = 0;
    while (m & (0x80000000u >> n))
        ++n;
    return n;
}

}  // namespace unicast4
