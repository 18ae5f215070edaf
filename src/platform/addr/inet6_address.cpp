// The IPv6 addresses of a device, from the kernel's list.
#include "iface.h"
#include "ip_addr.h"

#include <cstring>

bool findInet6Address(FILE* f, IpAddr& out, int& prefix, const char* device)
{
    if (!f || !device)
        return false;
    bool seen = false;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        uint8_t a[16];
        unsigned index, plen, scope;
        char dev[64];
        int n = std::sscanf(line,
                            " %2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx"
                            " %x %x %x %*x %63s",
                            &a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &a[7], &a[8], &a[9], &a[10],
                            &a[11], &a[12], &a[13], &a[14], &a[15], &index, &plen, &scope, dev);
        if (n != 20 || std::strcmp(dev, device) != 0)
            continue;
        out = IpAddr(true);
        std::memcpy(out.v6, a, sizeof a);
        out.scopeId = scope;
        prefix = int(plen);
        seen = true;
        if (scope == 0 || scope == 0x40)
            return true;
    }
    return seen;
}

bool IFace::getIpv6Address(IpAddr& out, const char* dev)
{
    FILE* f = std::fopen("/proc/net/if_inet6", "r");
    if (!f)
        return false;
    int prefix = 0;
    bool found = findInet6Address(f, out, prefix, dev ? dev : name);
    std::fclose(f);
    return found;
}
