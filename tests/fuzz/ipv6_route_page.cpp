// Fuzz target: the kernel's IPv6 route list ("/proc/net/ipv6_route")
// turned into the IPv6 page's variables.
// fuzz-libs: platform
#include "net_setup.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {
class Discard : public PageVars {
public:
    void set(const char* name, const char* value) override
    {
        for (const char* p = name; *p; ++p)
            sum += unsigned(*p);
        for (const char* p = value; *p; ++p)
            sum += unsigned(*p);
    }
    unsigned sum = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fd = memfd_create("ipv6_route", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (write(fd, data, size) == ssize_t(size)) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        Discard page;
        ipv6RoutesToPage("eth0", page, path.c_str());
    }
    close(fd);
    return 0;
}
