// Library: net (private).
// The rule entries of the access filter as the kernel's iptables entries:
// the family's entry header, an optional match, the standard target. All
// other fields zero (any interface, counters zero). The bytes go to
// libiptc's append as they stand.
#pragma once
#include <cstdint>
#include <vector>

namespace filter {

using Entry = std::vector<uint8_t>;

// What the drop rule drops: TCP to the USB server ports, all TCP, all.
enum class Level { Dsv, Tcp, All };

// Accept from the network addr/prefix (the address is masked here).
// addr: 4 bytes (IPv4) or 16 (IPv6), network order.
Entry ipAccept(bool v6, const uint8_t* addr, int prefix);
// Accept from one source MAC, any address and protocol.
Entry macAccept(bool v6, const uint8_t mac[6]);
// Drop by level; the two ports only for Level::Dsv.
Entry dropRule(bool v6, Level level, uint16_t dsvPort, uint16_t sslPort);
// Accept the packets of connections already known to conntrack
// (ESTABLISHED, RELATED): the answers to the appliance's own connections.
Entry establishedAccept(bool v6);
// Accept ICMPv6 of one type (neighbour discovery 133-136).
Entry icmp6Accept(uint8_t type);

}  // namespace filter
