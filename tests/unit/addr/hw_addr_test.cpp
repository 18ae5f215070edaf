/*
 * These unit tests cover HwAddr parsing (full six-byte text, or three bytes completed with the
 * maker prefix), upper- and lowercase formatting, per-thread text buffers, multicast group MACs
 * and interface lookup. The helpers lower and makerPrefixed build the expected lowercase strings
 * the cases compare against.
 */
#include "hw_addr.h"
#include "ip_addr.h"
#include "product_settings.h"
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

std::string lower(const HwAddr& m)
{
    // 17 characters of "xx:xx:xx:xx:xx:xx" plus the terminator.
    char buf[18];
    m.toText(buf);
    return buf;
}

std::string makerPrefixed(const char* tail)
{
    char buf[32];
    // The three prefix bytes in lowercase hex, followed by the given tail, e.g. "01:02:03".
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%s", kMakerMacPrefix[0], kMakerMacPrefix[1],
                  kMakerMacPrefix[2], tail);
    return buf;
}

TEST(HwAddrParse, MakerPrefixIsLocallyAdministeredUnicast)
{
    // In the first octet, bit 0x02 (locally administered) must be set and bit 0x01 (multicast)
    // clear.
    EXPECT_EQ(kMakerMacPrefix[0] & 0x03, 0x02);
}

struct ParseCase {
    const char* text;
    bool ok;
    std::string result;  // "" = unchanged
};

class HwAddrParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(HwAddrParse, SetsBytesOrLeavesThem)
{
    const ParseCase& c = GetParam();
    // A non-zero starting value makes it visible when a failed parse leaves the bytes alone.
    const uint8_t start[6] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01};
    HwAddr m(start);
    // parse returns true only when the bytes changed, so text equal to the current value gives
    // false.
    EXPECT_EQ(m.parse(c.text), c.ok);
    EXPECT_EQ(lower(m), c.result.empty() ? "de:ad:be:ef:00:01" : c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, HwAddrParse,
    ::testing::Values(ParseCase{"02:00:5e:10:20:3f", true, "02:00:5e:10:20:3f"},
                      ParseCase{"2-0-5E-10-20-3F", true, "02:00:5e:10:20:3f"},
                      ParseCase{"1:2:3", true, makerPrefixed("01:02:03")},
                      ParseCase{"a-b-c", true, makerPrefixed("0a:0b:0c")},
                      ParseCase{"DE:AD:BE:EF:00:01", false, ""},  // same value: nothing changed
                      ParseCase{"1:2:3:4", false, ""}, ParseCase{"1:2", false, ""},
                      ParseCase{"1:2:3:4:5", false, ""}, ParseCase{"", false, ""},
                      ParseCase{"zz:zz", false, ""}, ParseCase{"1-2:3-4", false, ""}),
    [](const ::testing::TestParamInfo<ParseCase>& i) { return "case" + std::to_string(i.index); });

TEST(HwAddrParseAgain, SecondParseOfTheSameTextChangesNothing)
{
    HwAddr m;
    EXPECT_TRUE(m.parse("1:2:3"));
    EXPECT_EQ(lower(m), makerPrefixed("01:02:03"));
    // The same text again, or a null pointer, returns false.
    EXPECT_FALSE(m.parse("1:2:3"));
    EXPECT_FALSE(m.parse(nullptr));
}

TEST(HwAddrText, UpperForDisplayLowerForParameters)
{
    const uint8_t raw[6] = {0x0a, 0xbc, 0x01, 0xef, 0x20, 0xff};
    HwAddr m(raw);
    EXPECT_STREQ(m.text(), "0A:BC:01:EF:20:FF");
    EXPECT_EQ(lower(m), "0a:bc:01:ef:20:ff");
    uint8_t out[6];
    m.copyTo(out);
    // copyTo followed by construction from the copied bytes gives an equal address.
    EXPECT_EQ(HwAddr(out), m);
}

// Each thread formats into its own buffer.
TEST(HwAddrText, BufferBelongsToTheCallingThread)
{
    const uint8_t a[6] = {1, 1, 1, 1, 1, 1};
    const uint8_t b[6] = {2, 2, 2, 2, 2, 2};
    const char* mine = HwAddr(a).text();
    const char* theirs = nullptr;
    std::string theirText;
    std::thread t([&] {
        theirs = HwAddr(b).text();
        theirText = theirs;
    });
    t.join();
    // Different pointers show each thread has its own buffer, and mine still holds its text after
    // the other thread formatted.
    EXPECT_NE(mine, theirs);
    EXPECT_STREQ(mine, "01:01:01:01:01:01");
    EXPECT_EQ(theirText, "02:02:02:02:02:02");
}

TEST(HwAddrMulticast, GroupMacsUseTheLow23Bits)
{
    const struct {
        IpAddr group;
        const char* mac;
    } cases[] = {{IpAddr(224, 0, 0, 251), "01:00:5e:00:00:fb"},
                 {IpAddr(239, 255, 255, 250), "01:00:5e:7f:ff:fa"},
                 {IpAddr(224, 128, 1, 2), "01:00:5e:00:01:02"},
                 {IpAddr(224, 0, 1, 22), "01:00:5e:00:01:16"}};
    for (const auto& c : cases)
        EXPECT_EQ(lower(HwAddr::fromMulticast(c.group)), c.mac) << c.group.text();
}

TEST(HwAddrInterface, UnknownInterfaceGivesZeros)
{
    EXPECT_EQ(lower(HwAddr::ofInterface("nosuchif0")), "00:00:00:00:00:00");
}

}  // namespace
