// Library: net.
// The lease the DHCP client holds, kept in "/var/dhcp_lease" so that a
// restart knows how long the stored address is still its own: one line
// "<address> <end> <length>", the end in wall-clock seconds (0 with an
// infinite lease), the length in seconds (0: infinite).
//
// A restart whose server stays silent keeps the address while the lease
// lasts (RFC 2131 3.2) and falls back to link-local only after its end.
// A lease whose record is missing, unreadable, of another address or that
// claims more time left than it was granted (the clock was set back) counts
// as run out.
//
// Threads: the DHCP client's own; nothing else reads or writes the file.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

namespace dhcp {

// The record's line for a lease of address (dotted text) of length
// seconds (0: infinite) granted at now.
std::string keptLeaseLine(const std::string& address, int64_t length, time_t now);
// Seconds left at now of the lease in line when it is one of address:
// > 0 left, -1 infinite, 0 run out or no usable record. length (when
// given) receives the granted length of a lease with time left.
int64_t keptLeaseLeft(const std::string& line, const std::string& address, time_t now,
                      int64_t* length = nullptr);

// The file: written whole or not at all; removed when the lease is given up.
void saveKeptLease(const std::string& address, int64_t length, time_t now);
int64_t keptLeaseLeft(const std::string& address, time_t now, int64_t* length = nullptr);
void forgetKeptLease();

}  // namespace dhcp
