/*
 * Exercises the integer and boolean parameters: strict decimal parsing with an optional range on
 * top, the length cap of an explicit-length set, the equality test that decides the change mark,
 * the action bits that setFromString returns according to parameter flags, and the boolean text
 * forms. Each test starts from a fresh FixtureTable.
 */
#include "fixture.h"
#include <gtest/gtest.h>

namespace {

// One row holds the parameter key, the input text, whether it must be accepted, and the value
// expected afterwards when it is.
struct IntCase {
    const char* key;
    const char* text;
    bool accepted;
    int32_t value;  // when accepted
};

// Gives gtest a readable row name, with key and text joined by an underscore.
void PrintTo(const IntCase& c, std::ostream* os)
{
    *os << c.key << "_" << c.text;
}

class ParamIntText : public ::testing::TestWithParam<IntCase> {};

// Integers are strict decimal within 32 bits; a checked range applies on top.
TEST_P(ParamIntText, CheckAndSetAgree)
{
    FixtureTable t;
    const IntCase& c = GetParam();
    auto* p = static_cast<PInt*>(t[c.key]);
    // The value captured before the set lets refused rows prove nothing moved.
    int32_t before = p->value();
    int bits = p->setFromString(c.text);
    EXPECT_EQ(p->check(c.text), c.accepted);
    if (c.accepted) {
        EXPECT_NE(bits, 0);
        EXPECT_EQ(p->value(), c.value);
    } else {
        EXPECT_EQ(bits, 0);
        EXPECT_EQ(p->value(), before);
        EXPECT_FALSE(p->isChanged());
    }
}

// The rows show that a leading blank, a lone sign, empty text and trailing letters are refused,
// while leading zeros and "-0" are allowed. The bounds are exactly INT32_MIN and 2147483647, so
// 2147483648 is refused. dsv_port adds a range on top: 0 and 65536 are refused, 1 and 65535 are
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Param, ParamIntText,
    ::testing::Values(IntCase{"moniflags", "12abc", false, 0}, IntCase{"moniflags", "abc", false, 0},
                      IntCase{"moniflags", "4294967297", false, 0}, IntCase{"moniflags", "-0", true, 0},
                      IntCase{"moniflags", "007", true, 7}, IntCase{"moniflags", "", false, 0},
                      IntCase{"moniflags", "-", false, 0}, IntCase{"moniflags", " 5", false, 0},
                      IntCase{"moniflags", "2147483647", true, 2147483647},
                      IntCase{"moniflags", "2147483648", false, 0},
                      IntCase{"moniflags", "-2147483648", true, INT32_MIN},
                      IntCase{"dsv_port", "0", false, 0}, IntCase{"dsv_port", "1", true, 1},
                      IntCase{"dsv_port", "65535", true, 65535}, IntCase{"dsv_port", "65536", false, 0}));

TEST(ParamInt, ExplicitLengthOverThirtyIsRefused)
{
    FixtureTable t;
    auto* p = static_cast<PInt*>(t["moniflags"]);
    // With an explicit length, 31 zeros are refused even though their value fits, while 30 zeros
    // parse to 0.
    std::string s(31, '0');
    EXPECT_FALSE(p->set(s.c_str(), 31));
    EXPECT_TRUE(p->set(s.c_str(), 30));
    EXPECT_EQ(p->value(), 0);
}

TEST(ParamInt, SetCheckedKeepsTheRange)
{
    FixtureTable t;
    auto* p = static_cast<PInt*>(t["dsv_port"]);
    // setChecked applies the parameter's range, so 0 fails for dsv_port and no mark is set.
    EXPECT_FALSE(p->setChecked(0));
    EXPECT_FALSE(p->isChanged());
    EXPECT_TRUE(p->setChecked(9300));
    EXPECT_TRUE(p->isChanged());
    // setValue answers false when the new value equals the current one, here the 9300 set just
    // before.
    EXPECT_FALSE(p->setValue(9300)) << "equal value is no difference";
}

TEST(ParamInt, ActionBitsFollowTheFlags)
{
    FixtureTable t;
    // The returned bits follow the parameter's flags, not whether the value changed. dsv_port
    // gives PA_NETRESTART even for an equal value, the volatile relay_eves gives 0, and after
    // PF_HIDDEN is added dsv_port gives 0.
    EXPECT_EQ(t["dsv_port"]->setFromString("9300"), PA_NETRESTART);
    EXPECT_EQ(t["moniflags"]->setFromString("3"), PA_LIVE);
    EXPECT_EQ(t["relay_eves"]->setFromString("3"), 0) << "volatile";
    EXPECT_EQ(t["dsv_port"]->setFromString("9300"), PA_NETRESTART) << "also when unchanged";
    t["dsv_port"]->addFlags(PF_HIDDEN);
    EXPECT_EQ(t["dsv_port"]->setFromString("9301"), 0);
    // A standalone PInt built with these arguments, placed in its own PTable, reports PA_REBOOT;
    // one.clear() empties that table before it is destroyed.
    auto* reboot = new PInt("fx_reboot", 0, 0, nullptr, 0);
    PTable one({reboot});
    EXPECT_EQ(reboot->setFromString("1"), PA_REBOOT);
    one.clear();
}

TEST(ParamBool, MixedCasePassesCheckButSetRefuses)
{
    FixtureTable t;
    auto* p = t["monitoring"];
    // check accepts "ON", but setFromString only takes the lower-case form. So it returns 0, and
    // the value stays off and unmarked.
    EXPECT_TRUE(p->check("ON"));
    EXPECT_EQ(p->setFromString("ON"), 0);
    EXPECT_FALSE(p->isOn());
    EXPECT_FALSE(p->isChanged());
    EXPECT_EQ(p->setFromString("on"), PA_LIVE);
    EXPECT_TRUE(p->isOn());
}

TEST(ParamBool, OnThenOffBeforeCommitLeavesNoMark)
{
    FixtureTable t;
    auto* p = t["monitoring"];
    // Marking compares against the committed value: on and then off returns to it, so the mark
    // clears, and a repeated off keeps it clear.
    p->setFromString("on");
    EXPECT_TRUE(p->isChanged());
    p->setFromString("off");
    EXPECT_FALSE(p->isChanged());
    p->setFromString("off");
    EXPECT_FALSE(p->isChanged());
}

TEST(ParamBool, TextForms)
{
    FixtureTable t;
    auto* p = static_cast<PBool*>(t["snmpv1"]);
    char buf[8];
    // With true, toString gives the capitalised "On"; with false it gives "on"; both return length
    // 2. A size of 2 leaves no room for the terminator and returns 0.
    EXPECT_EQ(p->toString(buf, sizeof buf, true), 2);
    EXPECT_STREQ(buf, "On");
    EXPECT_EQ(p->toString(buf, sizeof buf, false), 2);
    EXPECT_STREQ(buf, "on");
    EXPECT_EQ(p->toString(buf, 2, false), 0) << "no room for the terminator";
    EXPECT_STREQ(p->yesNo(), "yes");
    EXPECT_EQ(p->stored(), "on");
    // A length of -1 reads the whole string, so the trailing blank in "on " is refused. A length
    // of 3 cuts "offx" to "off", which is accepted.
    EXPECT_FALSE(p->set("on ", -1));
    EXPECT_TRUE(p->set("offx", 3));
    EXPECT_EQ(p->stored(), "off");
}

}  // namespace
