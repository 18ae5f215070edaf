// The addresses of every namespace test, named once. The appliance end of
// the veth pair is "eth0"; the peer end carries the peer's addresses (and
// the second peer address for a second target). Only 198.18.0.0/15 and
// 2001:db8::/32 are used, so nothing can leave the machine.
#pragma once

namespace th {

constexpr const char* kApplianceIf = "eth0";
constexpr const char* kAppliance4 = "198.18.0.2";
constexpr const char* kPeer4 = "198.18.0.1";
constexpr const char* kPeer4b = "198.18.0.3";
constexpr const char* kAppliance6 = "2001:db8::2";
constexpr const char* kPeer6 = "2001:db8::1";
constexpr int kPrefix4 = 24;
constexpr int kPrefix6 = 64;

}  // namespace th
