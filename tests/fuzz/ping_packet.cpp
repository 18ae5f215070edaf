// Fuzz target: a received IPv4 packet as the address assignment by ping
// reads it (header length, protocol, ICMP type, destination).
// fuzz-libs: net
#include "arp_ping.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint32_t dest = 0;
    if (pingCandidate(data, size, &dest))
        classPrefixLength(dest);
    return 0;
}
