// The address texts a user or peer hands over (settings, URLs, filters): IP
// addresses plain and bracketed, address with prefix, IP filter masks and
// MAC addresses. Every parser sees the same text; what parses is written
// back as text and must parse again to the same address.
// fuzz-libs: platform
#include "hw_addr.h"
#include "ip_addr.h"
#include "ptable.h"
#include "fuzz_support.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string t = fuzz::text(data, size);
    const char* s = t.c_str();

    IpAddr a;
    if (a.parse(s)) {
        char buf[1025];
        a.toText(buf);
        IpAddr again;
        if (!again.parse(buf) || again != a)
            std::abort();
    }
    IpAddr b;
    if (b.parseBracketed(s))
        (void)b.text(true);

    IpAddr c;
    int prefix = -1;
    if (parseAddrPrefix(s, &c, &prefix)) {
        int max = c.isV6() ? 128 : 32;
        if (prefix < 1 || prefix > max)
            std::abort();
    }

    uint32_t addr = 0, mask = 0;
    char filter[128];
    parseIpMask(s, &addr, &mask, filter, sizeof filter);

    HwAddr m;
    if (m.parse(s)) {
        char buf[18];
        m.toText(buf);
        HwAddr again;
        again.parse(buf);
        if (again != m)
            std::abort();
    }
    return 0;
}
