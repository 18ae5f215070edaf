// Library: net.
// Whether an IPv4 address received from the network (a DHCP or BOOTP
// lease, the destination of a ping that assigns the address) can serve as a
// host's own unicast address, a router or a name server. Addresses are
// network-order words. Pure functions, any thread.
#pragma once
#include <cstdint>

namespace unicast4 {

// False for 0.0.0.0, loopback (127/8), multicast (224/4) and class E
// (240/4, with the limited broadcast 255.255.255.255); true otherwise.
bool usableClass(uint32_t addr);

// True when addr is the network or the broadcast address of the subnet of
// member with prefix bits. Prefixes outside 1..30 have neither (a /31 or
// /32 uses every address).
bool subnetEdge(uint32_t addr, uint32_t member, int prefix);

// True when a and b lie in one subnet of prefix bits; prefixes outside
// 1..32 put every address in one.
bool sameSubnet(uint32_t a, uint32_t b, int prefix);

// The prefix length of a subnet mask: its leading one bits when the ones
// are contiguous and the mask neither 0.0.0.0 nor 255.255.255.255; -1
// otherwise.
int maskPrefix(uint32_t mask);

}  // namespace unicast4
