// Fixed settings of the product, chosen at build time.
#pragma once
#include <cstdint>

// The maker's MAC prefix: the first three bytes of a MAC address typed as
// three values only ("1:2:3"). Locally administered and unicast (first byte
// x2), so it can never collide with a maker's assigned block.
inline constexpr uint8_t kMakerMacPrefix[3] = {0x02, 0x4e, 0x51};
