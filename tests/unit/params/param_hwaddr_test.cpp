/*
 * Exercises the hardware-address parameter of a fresh FixtureTable per test: text parsing through
 * check and setFromString, change marking against the committed value, the canonical lower-case
 * colon text form, and the SNMP RESERVE1, ACTION and UNDO steps. No state carries over between
 * tests, because each builds its own table.
 */
#include "fixture.h"
#include <gtest/gtest.h>
#include <cstring>

namespace {
using namespace psnmp;

// Each parameter pairs an input text with whether that text must be accepted.
class ParamHwAddrCheck : public ::testing::TestWithParam<std::pair<const char*, bool>> {};

TEST_P(ParamHwAddrCheck, SixHexNumbersWithOneSeparator)
{
    FixtureTable t;
    Param* p = t["hw_filter_1"];
    // check and setFromString must agree; a nonzero action mask from setFromString counts as
    // accepted.
    EXPECT_EQ(p->check(GetParam().first), GetParam().second);
    EXPECT_EQ(p->setFromString(GetParam().first) != 0, GetParam().second);
    // A refused text leaves the parameter unmarked and at the fixture's all-zero address.
    if (!GetParam().second) {
        EXPECT_FALSE(p->isChanged());
        EXPECT_EQ(p->stored(), "00:00:00:00:00:00");
    }
}

// Accepted forms have six hex groups of one or two digits with one kind of separator throughout.
// The refused rows cover mixed separators, a three-digit group, five, three or seven groups,
// non-hex digits and empty text. Each row is named "case" plus its index, so the mixed-separator
// row is case3.
INSTANTIATE_TEST_SUITE_P(Param, ParamHwAddrCheck,
                         ::testing::Values(std::make_pair("00:11:22:33:44:55", true),
                                           std::make_pair("00-11-22-33-44-5F", true),
                                           std::make_pair("0:1:2:3:4:5", true),
                                           std::make_pair("00:11-22:33:44:55", false),
                                           std::make_pair("100:11:22:33:44:55", false),
                                           std::make_pair("00:11:22:33:44", false),
                                           std::make_pair("1:2:3", false),
                                           std::make_pair("00:11:22:33:44:55:66", false),
                                           std::make_pair("gg:11:22:33:44:55", false),
                                           std::make_pair("", false)),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(ParamHwAddr, EqualAddressIsNoChange)
{
    FixtureTable t;
    Param* p = t["hw_filter_1"];
    // Setting the value already held still returns PA_REBOOT, but it leaves no change mark, and an
    // all-zero address counts as no value.
    EXPECT_EQ(p->setFromString("00:00:00:00:00:00"), PA_REBOOT);
    EXPECT_FALSE(p->isChanged());
    EXPECT_FALSE(p->hasValue());
    EXPECT_EQ(p->setFromString("00:1a:2b:3c:4d:5e"), PA_REBOOT);
    EXPECT_TRUE(p->isChanged());
    EXPECT_TRUE(p->hasValue());
    // After commit the new address is the base, so the same bytes given with dashes and upper case
    // compare equal and leave no mark.
    t.table.commit();
    EXPECT_EQ(p->setFromString("00-1A-2B-3C-4D-5E"), PA_REBOOT);
    EXPECT_FALSE(p->isChanged());
}

TEST(ParamHwAddr, TextForms)
{
    FixtureTable t;
    Param* p = t["hw_filter_1"];
    p->setFromString("00-1A-2B-3C-4D-5E");
    char buf[18];
    // The canonical text is 17 characters plus the terminator. A size of 17 therefore yields 0,
    // and 18 yields 17.
    EXPECT_EQ(p->toString(buf, 17, true), 0);
    EXPECT_EQ(p->toString(buf, sizeof buf, true), 17);
    EXPECT_STREQ(buf, "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(p->stored(), "00:1a:2b:3c:4d:5e");
    const uint8_t raw[6] = {1, 2, 3, 4, 5, 6};
    auto* h = static_cast<PHwAddr*>(p);
    t.table.commit();
    // setBytes takes six raw bytes, and stored shows them in the same two-digit lower-case form,
    // so byte 1 becomes "01".
    h->setBytes(raw);
    EXPECT_EQ(p->stored(), "01:02:03:04:05:06");
}

TEST(ParamHwAddr, SnmpContract)
{
    FixtureTable t;
    Param* p = t["hw_filter_1"];
    const uint8_t mac[6] = {0, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    // RESERVE1 refuses a non-octet-string type with kWrongType, and an octet string must be
    // exactly 6 bytes long, so 5 gives kWrongLength.
    EXPECT_EQ(p->setBySnmp(kReserve1, mac, kInteger, 6), kWrongType);
    EXPECT_EQ(p->setBySnmp(kReserve1, mac, kOctetStr, 5), kWrongLength);
    EXPECT_EQ(p->setBySnmp(kReserve1, mac, kOctetStr, 6), 0);
    // ACTION stores and marks the address, and getBySnmp hands back the same 6 raw bytes.
    EXPECT_EQ(p->setBySnmp(kAction, mac, kOctetStr, 6), 0);
    EXPECT_TRUE(p->isChanged());
    uint8_t out[8];
    size_t len = 0;
    ASSERT_TRUE(p->getBySnmp(out, sizeof out, &len));
    EXPECT_EQ(len, 6u);
    EXPECT_EQ(std::memcmp(out, mac, 6), 0);
    // UNDO takes no data; it restores the value from before ACTION and clears the mark.
    EXPECT_EQ(p->setBySnmp(kUndo, nullptr, 0, 0), 0);
    EXPECT_FALSE(p->isChanged());
    EXPECT_EQ(p->stored(), "00:00:00:00:00:00");
}

}  // namespace
