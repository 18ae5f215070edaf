// Fuzz target: the kernel's IPv6 address list ("/proc/net/if_inet6"
// lines), scanned for one device as the address look-ups do.
// fuzz-libs: platform
#include "iface.h"
#include "ip_addr.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> text(data, data + size);
    text.push_back(0);
    FILE* f = fmemopen(text.data(), size ? size : 1, "r");
    if (!f)
        return 0;
    IpAddr out;
    int prefix = 0;
    // Repeated scans from the current position, as the presence test does.
    while (findInet6Address(f, out, prefix, "eth0")) {
    }
    // Every address in turn, as the address pages list them.
    std::rewind(f);
    while (findInet6Address(f, out, prefix, "eth0", true)) {
    }
    std::fclose(f);
    char dev[16];
    parseInet6Line(text.data(), out, prefix, dev);
    return 0;
}
