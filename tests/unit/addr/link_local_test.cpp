#include "hw_addr.h"
#include "ip_addr.h"
#include <gtest/gtest.h>
#include <string>

namespace {

HwAddr mac(const char* text)
{
    HwAddr m;
    m.parse(text);
    return m;
}

struct Vector {
    const char* mac;
    uint32_t seed;
    uint32_t step;     // one round, as derived
    uint32_t address;  // what makeLinkLocal takes
};

class IpAddrLinkLocal : public ::testing::TestWithParam<Vector> {};

// Vectors worked out by hand from the derivation (signed MAC bytes, 32-bit
// two's complement, remainder truncating towards zero).
TEST_P(IpAddrLinkLocal, DerivesTheAddress)
{
    const Vector& v = GetParam();
    EXPECT_EQ(linkLocalStep(mac(v.mac), v.seed), v.step);
    EXPECT_EQ(linkLocalAddress(mac(v.mac), v.seed), v.address);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, IpAddrLinkLocal,
    ::testing::Values(
        Vector{"02:00:00:00:00:01", 0, 0xA9FEE431, 0xA9FEE431},            // 169.254.228.49
        Vector{"02:00:00:00:00:01", 0xA9FEE431, 0xA9FEF308, 0xA9FEF308},   // then 169.254.243.8
        // 169.254.223.0 is the /24's network address: one more round.
        Vector{"02:40:10:e2:41:ca", 0, 0xA9FEDF00, 0xA9FEB1B4},            // 169.254.177.180
        // 169.254.255.178, then 169.254.0.53: both reserved blocks.
        Vector{"02:17:4c:09:7a:8e", 0, 0xA9FEFFB2, 0xA9FEFDB2},            // 169.254.253.178
        Vector{"ff:ff:ff:ff:ff:ff", 0, 0xA9FE2C0C, 0xA9FE2C0C},            // 169.254.44.12
        Vector{"80:81:82:83:84:85", 0xA9FE1234, 0xA9FE3875, 0xA9FE3875}),  // 169.254.56.117
    [](const ::testing::TestParamInfo<Vector>& i) { return "vector" + std::to_string(i.index); });

TEST(IpAddrLinkLocalRange, ResultsStayInsideTheHostRange)
{
    // Many MACs from seed 0 and from their own results: Y and X 1..254.
    for (unsigned i = 0; i < 20000; ++i) {
        const uint8_t raw[6] = {0x02, (uint8_t)(i * 7), (uint8_t)(i >> 3), (uint8_t)(i * 13),
                                (uint8_t)(i >> 8), (uint8_t)i};
        HwAddr m(raw);
        uint32_t a = linkLocalAddress(m, 0);
        a = linkLocalAddress(m, a);
        ASSERT_EQ(a >> 16, 0xA9FEu);
        ASSERT_GE((a >> 8) & 0xff, 1u);
        ASSERT_LE((a >> 8) & 0xff, 254u);
        ASSERT_GE(a & 0xff, 1u);
        ASSERT_LE(a & 0xff, 254u);
    }
}

}  // namespace
