/*
 * Checks parseIpMask on a whole address, a trailing "*" wildcard, a bare "*", an empty string and
 * a short address. Each case compares the returned flag, the address and mask words written
 * through the pointers, and the line formatted into the caller's buffer.
 */
#include "ptable.h"
#include <gtest/gtest.h>

namespace {

struct MaskCase {
    const char* text;
    bool result;
    uint32_t addr;
    uint32_t mask;
    const char* line;
};

void PrintTo(const MaskCase& c, std::ostream* os)
{
    *os << "[" << c.text << "]";
}

class ParamIpMask : public ::testing::TestWithParam<MaskCase> {};

TEST_P(ParamIpMask, WordsAndText)
{
    const MaskCase& c = GetParam();
    // Both words start at 1, so the cases that expect 0 show that the words are written even when
    // parsing fails.
    uint32_t a = 1, m = 1;
    char buf[80];
    EXPECT_EQ(parseIpMask(c.text, &a, &m, buf, sizeof buf), c.result);
    EXPECT_EQ(a, c.addr);
    EXPECT_EQ(m, c.mask);
    EXPECT_STREQ(buf, c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Param, ParamIpMask,
    ::testing::Values(
        MaskCase{"10.1.2.3", true, 0x0a010203, 0xffffffff, " IpAddr:10.1.2.3  IpMask:255.255.255.255 "},
        MaskCase{"10.*", true, 0x0a000000, 0xff000000, " IpAddr:10.0.0.0  IpMask:255.0.0.0 "},
        MaskCase{"*", true, 0, 0xffffffff, " IpAddr:0.0.0.0 IpMask:255.255.255.255"},
        MaskCase{"", false, 0, 0, " IpAddr:0.0.0.0 IpMask:0.0.0.0"},
        MaskCase{"1.2", false, 0, 0, " IpAddr:0.0.0.0 IpMask:0.0.0.0"}));

}  // namespace
