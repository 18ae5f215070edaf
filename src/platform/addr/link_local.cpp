// The IPv4 link-local address derivation (169.254.Y.X from the MAC).
#include "hw_addr.h"
#include "ip_addr.h"
#include <atomic>

namespace {
std::atomic<uint32_t> g_seed{0};

// Remainder truncating towards zero, then the low byte of rem + 1.
uint8_t octetOf(uint32_t v)
{
    const int32_t s = (int32_t)v;
    return (uint8_t)(s % 253 + 1);
}

bool hostOctet(uint32_t v)
{
    v &= 0xff;
    return v >= 1 && v <= 254;
}
}  // namespace

uint32_t linkLocalStep(const HwAddr& mac, uint32_t seed)
{
    // MAC bytes count as signed bytes; everything else is 32-bit two's
    // complement, done unsigned so that the shifts are defined.
    uint32_t m[6];
    for (int i = 0; i < 6; ++i)
        m[i] = (uint32_t)(int32_t)(int8_t)mac.b[i];
    uint32_t p = (seed >> 8) & 0xff;
    uint32_t q = ~p ^ (seed & 0xff);
    for (int i = 1; i <= 5; ++i) {
        q = m[i] ^ ((q + m[i]) << 1);
        p = m[6 - i] ^ ((p + m[6 - i]) << 1);
    }
    return 0xA9FE0000u | (uint32_t)octetOf(q) << 8 | octetOf(p);
}

uint32_t linkLocalAddress(const HwAddr& mac, uint32_t seed)
{
    // 169.254.0.x and 169.254.255.x are reserved, and X = 0 or 255 is the
    // network or broadcast address of the /24: such a result seeds the next
    // round instead of being used.
    uint32_t w = seed;
    do
        w = linkLocalStep(mac, w);
    while (!hostOctet(w >> 8) || !hostOctet(w));
    return w;
}

uint32_t linkLocalSeed()
{
    return g_seed.load();
}

void setLinkLocalSeed(uint32_t seed)
{
    g_seed.store(seed);
}
