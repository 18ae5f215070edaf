// The IPv6 addresses of a device, from the kernel's list.
#include "iface.h"
#include "ip_addr.h"
#include "strutil.h"

#include <cstring>

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// After any white space, 1 to width hex digits (a line is read per page
// view: no scanf).
bool hexField(const char*& p, int width, unsigned& out)
{
    while (isBlank(*p))
        ++p;
    unsigned v = 0;
    int n = 0;
    // At most width digits are read, so the 32-digit address splits into 16 two-digit bytes;
    // reading stops at the first non-hex character, e.g. width 8 on "40 20" reads 0x40 and leaves
    // p at the space.
    for (int d; n < width && (d = hexDigit(p[n])) >= 0; ++n)
        v = v * 16 + unsigned(d);
    // When no digit is read, p and out stay as they were and the line is refused.
    if (n == 0)
        return false;
    p += n;
    out = v;
    return true;
}

}  // namespace

// Example: "fe800000000000000000000000000001 02 40 20 80 eth0" gives fe80::1, prefix 0x40 = 64,
// scope 0x20 and device eth0. device must hold 16 bytes because all of dev is copied, and a name
// over 15 characters is cut to 15.
bool parseInet6Line(const char* line, IpAddr& out, int& prefix, char* device)
{
    // "<32 hex digits> <index> <prefix> <scope> <flags> <device>", the
    // numbers in hex.
    uint8_t a[16];
    const char* p = line;
    unsigned v = 0;
    for (uint8_t& byte : a) {
        if (!hexField(p, 2, v))
            return false;
        byte = uint8_t(v);
    }
    unsigned index, plen, scope, flags;
    if (!hexField(p, 8, index) || !hexField(p, 8, plen) || !hexField(p, 8, scope) || !hexField(p, 8, flags))
        return false;
    while (isBlank(*p))
        ++p;
    char dev[16];
    size_t n = 0;
    while (n < sizeof dev - 1 && p[n] && !isBlank(p[n])) {
        dev[n] = p[n];
        ++n;
    }
    if (n == 0)
        return false;
    dev[n] = 0;
    // out, prefix and device are written only once every field has parsed.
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
        // With each, the device's first line wins. Otherwise a scope of 0 or 0x40 (Global or Site
        // in ipv6ScopeName) ends the search at once, and failing that the device's last line stays
        // in out.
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
    // Without dev, the interface's own name is looked up.
    bool found = findInet6Address(f, out, prefix, dev ? dev : name);
    std::fclose(f);
    return found;
}
