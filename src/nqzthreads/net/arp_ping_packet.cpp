// Reading a received IPv4 packet for the address assignment by ping.
#include "arp_ping.h"
#include "unicast4.h"

#include <cstring>

namespace {
constexpr uint8_t kIcmp = 1;
constexpr uint8_t kEchoRequest = 8;
constexpr size_t kIcmpHeader = 8;
constexpr size_t kMinPacket = 28;

// Not 0.0.0.0, loopback, multicast or class E (with 255.x.x.x), not
// link-local, and neither the network nor the broadcast address of the
// class subnet the address would get.
bool usableDestination(const uint8_t* d)
{
    uint32_t addr;
    std::memcpy(&addr, d, 4);
    if (!unicast4::usableClass(addr))
        return false;
    if (unicast4::subnetEdge(addr, addr, classPrefixLength(addr)))
        return false;
    return !(d[0] == 169 && d[1] == 254);  // link-local
}
}  // namespace

bool pingCandidate(const uint8_t* packet, size_t length, uint32_t* dest)
{
    if (!packet || length <= kMinPacket)
        return false;
    // The ICMP header follows the options; an option byte is no type.
    const size_t ihl = size_t(packet[0] & 0x0f) * 4;
    if (ihl < 20 || length < ihl + kIcmpHeader)
        return false;
    if (packet[9] != kIcmp || packet[ihl] != kEchoRequest)
        return false;
    if (!usableDestination(packet + 16))
        return false;
    if (dest)
        std::memcpy(dest, packet + 16, 4);
    return true;
}

int classPrefixLength(uint32_t addr)
{
    const uint8_t first = reinterpret_cast<const uint8_t*>(&addr)[0];
    if (first < 128)
        return 8;
    return first < 192 ? 16 : 24;
}
