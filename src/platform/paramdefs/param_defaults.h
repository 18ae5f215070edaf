// Defaults of the families whose members differ by index.
#pragma once
#include <cstdint>

// "::" for odd rows, empty for even ones.
const char* ipFilterDefault(int index);
// 100 + index.
int32_t ipvlanIdDefault(int index);
// Odd VLANs start as IPv6 (::/64, router ::), even ones as IPv4
// (192.168.0.0/24, router 0.0.0.0).
const char* ipvlanAddrDefault(int index);
int32_t ipvlanPrefixDefault(int index);
const char* ipvlanRouterDefault(int index);
