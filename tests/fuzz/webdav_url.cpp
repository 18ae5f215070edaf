// The host part of a WebDAV server's URL as the client splits it: a name or
// a bracketed IPv6 literal, each with or without a port. The text stays
// within its buffer and terminated, a port given is 1..65535, and an
// address kept from brackets reads as an IPv6 address.
// fuzz-libs: notify
// fuzz-include: src/nqzthreads/notify
#include "webdav_request.h"
#include "ip_addr.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // As the client holds it: at most 127 bytes up to the first '/'.
    char host[128];
    size_t n = 0;
    while (n < size && n < sizeof host - 1 && data[n] != '/' && data[n] != 0) {
        host[n] = char(data[n]);
        ++n;
    }
    host[n] = 0;
    const bool bracketed = host[0] == '[';
    int port = 80;
    int portSep = -2;
    const bool ok = davSplitHostPort(host, &port, &portSep);
    if (std::strlen(host) > n)
        std::abort();
    if (ok && (port < 1 || port > 65535 || !host[0]))
        std::abort();
    if (ok && portSep < 0 && port != 80)
        std::abort();
    if (ok && bracketed) {
        IpAddr a;
        if (!a.parse(host) || !a.isV6())
            std::abort();
    }
    return 0;
}
