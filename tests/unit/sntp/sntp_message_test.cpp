// The SNTP request bytes, the reply checks and the timestamp conversion.
#include "sntp_message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {
TEST(SntpMessage, RequestIsVersionOneClientWithPollFour)
{
    uint8_t req[kSntpSize];
    std::fill(req, req + kSntpSize, 0xAA);
    sntpRequest(req);
    std::vector<uint8_t> want(kSntpSize, 0);
    want[0] = 0x0B;
    want[2] = 4;
    EXPECT_EQ(std::vector<uint8_t>(req, req + kSntpSize), want);
}

struct Conversion {
    uint32_t ntp;
    uint32_t unix;
};

class SntpMessageConversion : public ::testing::TestWithParam<Conversion> {};

TEST_P(SntpMessageConversion, TransmitSecondsToUnixSeconds)
{
    EXPECT_EQ(sntpUnixSeconds(GetParam().ntp), GetParam().unix);
}

INSTANTIATE_TEST_SUITE_P(Words, SntpMessageConversion,
                         ::testing::Values(Conversion{0xE6A3C5C0u, 1660503872u},  // 2022-08-14 19:04:32
                                           Conversion{2208988800u, 0u},           // the Unix epoch
                                           Conversion{0xFFFFFFFFu, 2085978495u},  // modulo 2^32
                                           Conversion{0u, 2085978496u}));

// A reply as a server sends it, then one field changed per case.
std::vector<uint8_t> reply(uint8_t first = 0x1C, uint8_t stratum = 2, uint32_t transmit = 0xE6A3C5C0u,
                           size_t length = kSntpSize)
{
    std::vector<uint8_t> r(length, 0);
    r[0] = first;
    r[1] = stratum;
    if (length >= 44) {
        r[40] = uint8_t(transmit >> 24);
        r[41] = uint8_t(transmit >> 16);
        r[42] = uint8_t(transmit >> 8);
        r[43] = uint8_t(transmit);
    }
    return r;
}

struct ReplyCase {
    const char* what;
    std::vector<uint8_t> bytes;
    bool accepted;
};

class SntpMessageReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(SntpMessageReply, OnlySaneServerRepliesSetTheClock)
{
    const ReplyCase& c = GetParam();
    SCOPED_TRACE(c.what);
    int64_t secs = -1;
    EXPECT_EQ(sntpReplyTime(c.bytes.data(), c.bytes.size(), &secs), c.accepted);
    if (c.accepted)
        EXPECT_EQ(secs, 1660503872);
    else
        EXPECT_EQ(secs, -1);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, SntpMessageReply,
    ::testing::Values(ReplyCase{"version 3 server", reply(0x1C), true},
                      ReplyCase{"version 1 server, leap second ahead", reply(0x4C), true},
                      ReplyCase{"version 4, stratum 15", reply(0x24, 15), true},
                      ReplyCase{"47 bytes", reply(0x1C, 2, 0xE6A3C5C0u, 47), false},
                      ReplyCase{"49 bytes", reply(0x1C, 2, 0xE6A3C5C0u, 49), false},
                      ReplyCase{"empty", {}, false},
                      ReplyCase{"mode 3 (a client)", reply(0x1B), false},
                      ReplyCase{"mode 5 (broadcast)", reply(0x1D), false},
                      ReplyCase{"leap indicator 3 (unsynchronised)", reply(0xDC), false},
                      ReplyCase{"stratum 0 (kiss-o'-death)", reply(0x1C, 0), false},
                      ReplyCase{"stratum 16", reply(0x1C, 16), false},
                      ReplyCase{"transmit seconds 0", reply(0x1C, 2, 0), false}));

TEST(SntpMessage, FullTransmitWordIsTakenModuloTwoToTheThirtyTwo)
{
    const std::vector<uint8_t> r = reply(0x1C, 2, 0xFFFFFFFFu);
    int64_t secs = 0;
    ASSERT_TRUE(sntpReplyTime(r.data(), r.size(), &secs));
    EXPECT_EQ(secs, 2085978495);
}
}  // namespace
