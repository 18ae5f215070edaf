/*
 * Checks the fixed-size payload decoders of the USB server protocol. Each decoder must refuse
 * every length shorter than its record and accept the exact length. The keyed connect decoder must
 * keep a 32-byte user name terminated and copy the 20 digest bytes that follow it.
 * setConfigPairBytes must count pair bytes only when both the value and the pair count are
 * non-zero.
 */
#include "payloads.h"
#include "vectors.h"
#include <gtest/gtest.h>
#include <cstring>
#include <functional>

namespace {

// One decoder under test: the name used in the test name, the exact size its record needs, and a
// wrapper that decodes into a local output and returns only the decoder's verdict.
struct PayloadCase {
    const char* name;
    size_t size;
    std::function<bool(const uint8_t*, size_t)> decode;
};

class UsbProtoPayload : public ::testing::TestWithParam<PayloadCase> {};

// Short payloads fail without reading past what was given; the full size
// decodes.
TEST_P(UsbProtoPayload, ShortFailsFullDecodes)
{
    const PayloadCase& c = GetParam();
    // The content is arbitrary; only the length varies between the checks.
    Bytes raw(c.size, 0x61);
    for (size_t len = 0; len < c.size; ++len) {
        auto p = exactCopy(raw, len);
        EXPECT_FALSE(c.decode(p.get(), len)) << len;
    }
    auto p = exactCopy(raw, c.size);
    EXPECT_TRUE(c.decode(p.get(), c.size));
}

INSTANTIATE_TEST_SUITE_P(
    Records, UsbProtoPayload,
    ::testing::Values(
        PayloadCase{"slotport", 2,
                    [](const uint8_t* p, size_t n) {
                        UsbSlotPort o;
                        return decodeSlotPort(p, n, o);
                    }},
        PayloadCase{"slotportarg", 3,
                    [](const uint8_t* p, size_t n) {
                        UsbSlotPortArg o;
                        return decodeSlotPortArg(p, n, o);
                    }},
        PayloadCase{"connect", 34,
                    [](const uint8_t* p, size_t n) {
                        // Unkeyed connect is 34 bytes; the keyed form below adds the 20 digest
                        // bytes, giving 54.
                        UsbConnectReq o;
                        return decodeConnect(p, n, false, o);
                    }},
        PayloadCase{"connectkey", 54,
                    [](const uint8_t* p, size_t n) {
                        UsbConnectReq o;
                        return decodeConnect(p, n, true, o);
                    }},
        PayloadCase{"setconfig", 4,
                    [](const uint8_t* p, size_t n) {
                        UsbSetConfigReq o;
                        return decodeSetConfig(p, n, o);
                    }}),
    [](const ::testing::TestParamInfo<PayloadCase>& i) { return i.param.name; });

TEST(UsbProtoPayload, ConnectUserOfThirtyTwoBytesEndsInNul)
{
    // Layout: slot at byte 0, port at byte 1, the user field at bytes 2..33 filled with 'u' and no
    // NUL, then the digest at bytes 34..53.
    Bytes raw(54, 'u');
    raw[0] = 3;
    raw[1] = 4;
    // Each digest byte holds its own offset, so digest[0] == 34 and digest[19] == 53 prove the
    // digest starts right after the user field and spans 20 bytes.
    for (size_t i = 34; i < 54; ++i)
        raw[i] = uint8_t(i);
    UsbConnectReq o;
    ASSERT_TRUE(decodeConnect(raw.data(), raw.size(), true, o));
    EXPECT_EQ(o.slot, 3);
    EXPECT_EQ(o.port, 4);
    EXPECT_EQ(strlen(o.user), 32u);
    EXPECT_EQ(o.digest[0], 34);
    EXPECT_EQ(o.digest[19], 53);
}

// Pairs are read only when the value and their count are both non-zero.
TEST(UsbProtoPayload, SetConfigurationPairs)
{
    struct {
        uint8_t value, pairs;
        size_t bytes;
    } cases[] = {{0, 0, 0}, {0, 3, 0}, {1, 0, 0}, {2, 3, 6}, {1, 255, 510}};
    for (auto& c : cases) {
        UsbSetConfigReq r{1, 2, c.value, c.pairs};
        EXPECT_EQ(setConfigPairBytes(r), c.bytes) << int(c.value) << "/" << int(c.pairs);
    }
}

} // namespace
