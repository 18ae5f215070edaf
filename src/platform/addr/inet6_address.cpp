// The IPv6 addresses of a device, from the kernel's list.
#include "iface.h"
#include "ip_addr.h"

#include <cstring>

bool parseInet6Line(const char* line, IpAddr& out, int& prefix, char* device)
{
    uint8_t a[16];
    unsigned index, plen, scope;
    char dev[16];
    int n = std::sscanf(line,
                        " %2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx"
                        " %8x %8x %8x %*8x %15s",
                        &a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &a[7], &a[8], &a[9], &a[10],
                        &a[11], &a[12], &a[13], &a[14], &a[15], &index, &plen, &scope, dev);
    if (n != 20)
        return false;
    out = IpAddr(true);
    std::memcpy(out.v6, a, sizeof a);
    out.scopeId = scope;
    prefix = int(plen);
    std::memcpy(device, dev, sizeof dev);
    return true;
}

bool findInet6Address(FILE* f, IpAddr& out, int& prefix, const char* device, bool each)
{
    if (!f || !device)
        return false;
    bool seen = false;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        IpAddr a;
        int plen = 0;
        char dev[16];
        if (!parseInet6Line(line, a, plen, dev) || std::strcmp(dev, device) != 0)
            continue;
        out = a;
        prefix = plen;
        seen = true;
        if (each || a.scopeId == 0 || a.scopeId == 0x40)
            return true;
    }
    return seen;
}

bool IFace::getIpv6Address(IpAddr& out, const char* dev)
{
    FILE* f = std::fopen("/proc/net/if_inet6", "re");
    if (!f)
        return false;
    int prefix = 0;
    bool found = findInet6Address(f, out, prefix, dev ? dev : name);
    std::fclose(f);
    return found;
}
