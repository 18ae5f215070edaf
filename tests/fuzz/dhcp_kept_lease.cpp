// The DHCP client's lease record ("/var/dhcp_lease") as a restart reads it:
// the time left of the stored address's lease. The input is the file's
// first line; the address and the clock are fixed.
// fuzz-libs: net
// fuzz-include: src/nqzthreads/net
#include "dhcp_kept_lease.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string line(reinterpret_cast<const char*>(data), size);
    int64_t length = 0;
    const int64_t left = dhcp::keptLeaseLeft(line, "198.18.0.120", 1800000000, &length);
    if (left > 0 && left > length)
        __builtin_trap();  // more left than was granted
    return 0;
}
