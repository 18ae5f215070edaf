/*
 * Tests the descriptor helpers on their own, with no simulated host. A blob from DescriptorBuilder
 * is read back by SimDescriptors::parse, and a configuration shorter than its wTotalLength is kept
 * as far as its bytes go. parseHexBytes is checked on accepted and refused text, and
 * stringDescriptor on its UTF-16 output and its length cap.
 */
#include "../../../src/sim/usb/sim_descriptors.h"
#include <gtest/gtest.h>

namespace {

TEST(usbsim_core_descriptors, BuilderFillsLengthsAndCountsThatParseReads)
{
    DescriptorBuilder b;
    b.device(0x200, 0, 0, 0, 64, 0x1209, 1, 0x100, 1, 2, 0);
    b.config(1, 0x80, 50);
    b.interface(0, 0, 0xff, 0, 0);
    b.endpoint(0x81, 2, 512, 0);
    b.interface(1, 0, 14, 2, 0);
    b.interface(1, 1, 14, 2, 0);
    b.endpoint(0x82, 5, 1024, 1);
    std::vector<uint8_t> blob = b.finish();
    // 18 device bytes, then 9 for the configuration, 9 per interface and 7 per endpoint:
    // 18+9+9+7+9+9+7 = 68. wTotalLength covers everything after the device descriptor: 68 - 18 =
    // 50.
    ASSERT_EQ(blob.size(), 18u + 9 + 9 + 7 + 9 + 9 + 7);
    EXPECT_EQ(blob[17], 1);       // bNumConfigurations
    EXPECT_EQ(blob[18 + 2], 50);  // wTotalLength
    // There are three interface descriptors but only two interface numbers, because alternate
    // setting 1 of interface 1 is not counted.
    EXPECT_EQ(blob[18 + 4], 2);   // bNumInterfaces counts alternate setting 0 only
    SimDescriptors d = SimDescriptors::parse(blob);
    EXPECT_EQ(d.vid(), 0x1209u);
    ASSERT_EQ(d.configs.size(), 1u);
    EXPECT_EQ(d.configs[0].interfaces(), (std::vector<uint8_t>{0, 1}));
    // find looks up an alternate setting by interface number and setting. It returns nullptr when
    // that pair is absent, as with (1, 2) below.
    const SimAltSetting* a = d.configs[0].find(1, 1);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->eps.size(), 1u);
    // The endpoint was built with attributes 5. Its low two bits give transfer type 1, which is
    // isochronous.
    EXPECT_EQ(a->eps[0].type(), 1);
    EXPECT_EQ(d.configs[0].find(1, 2), nullptr);
}

TEST(usbsim_core_descriptors, TruncatedConfigurationIsKeptAsFarAsItGoes)
{
    // The configuration header claims wTotalLength 255 (bytes 0xff, 0), but only 9 + 9 = 18 bytes
    // follow the device descriptor.
    const std::vector<uint8_t> blob = {
        18, 1, 0, 2, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,  // device
        9, 2, 0xff, 0, 1, 1, 0, 0x80, 50,                        // says 255 bytes
        9, 4, 0, 0, 1, 0xff, 0, 0, 0};
    SimDescriptors d = SimDescriptors::parse(blob);
    ASSERT_EQ(d.configs.size(), 1u);
    // raw keeps only the 18 bytes that exist, and the one complete interface still parses.
    EXPECT_EQ(d.configs[0].raw.size(), 18u);
    EXPECT_EQ(d.configs[0].alts.size(), 1u);
}

struct HexCase {
    const char* text;
    bool ok;
    std::vector<uint8_t> bytes;
};
class usbsim_core_hex : public ::testing::TestWithParam<HexCase> {};

TEST_P(usbsim_core_hex, ReadableHexIsParsed)
{
    std::vector<uint8_t> out;
    EXPECT_EQ(parseHexBytes(GetParam().text, &out), GetParam().ok);
    if (GetParam().ok) {
        EXPECT_EQ(out, GetParam().bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(usbsim_core, usbsim_core_hex,
                         ::testing::Values(HexCase{"12 01\n# 99\nA0", true, {0x12, 0x01, 0xa0}},
                                           HexCase{"1201a0", true, {0x12, 0x01, 0xa0}},
                                           HexCase{"12 0", false, {}},
                                           HexCase{"zz", false, {}}));

TEST(usbsim_core_descriptors, StringDescriptorIsUtf16)
{
    // bLength is 6: a 2-byte header plus two characters of 2 bytes each, low byte first.
    EXPECT_EQ(stringDescriptor("Ab"), (std::vector<uint8_t>{6, 3, 'A', 0, 'b', 0}));
    // 200 characters would need 402 bytes, but bLength is one byte, so the output stops at 2 + 126
    // × 2 = 254.
    EXPECT_EQ(stringDescriptor(std::string(200, 'x')).size(), 254u);
}

}  // namespace
