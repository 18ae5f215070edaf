/*
 * Tests the string helpers in strutil: case-blind comparison with an optional length, escaping
 * blanks into a bounded buffer, hex parsing, reading a 32-bit word, and composing a key from a
 * text prefix and a decimal index. Table cases run through parameterised suites whose PrintTo
 * shows each case by its inputs.
 */
#include "strutil.h"
#include <gtest/gtest.h>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

struct CmpCase {
    const char* a;
    const char* b;
    int n;
    int sign;  // -1, 0, 1: the sign of the result
};

void PrintTo(const CmpCase& c, std::ostream* os)
{
    *os << (c.a ? c.a : "null") << "/" << (c.b ? c.b : "null") << "/" << c.n;
}

class UtilsStrCaseCmpN : public ::testing::TestWithParam<CmpCase> {};

TEST_P(UtilsStrCaseCmpN, Sign)
{
    const CmpCase& c = GetParam();
    int r = strCaseCmpN(c.a, c.b, c.n);
    // Only the sign is compared, since for whole strings the value is the length difference tested
    // below.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << (c.a ? c.a : "null") << " " << (c.b ? c.b : "null");
}

INSTANTIATE_TEST_SUITE_P(, UtilsStrCaseCmpN,
                         ::testing::Values(CmpCase{"abc", "ABC", -1, 0}, CmpCase{"abc", "abcd", -1, -1},
                                           CmpCase{"abcd", "ABC", -1, 1},
                                           CmpCase{"abcd", "ABCx", 3, 0},
                                           CmpCase{"abc", "abd", 3, -1},
                                           CmpCase{"b", "A", -1, 1},
                                           CmpCase{"ab", "ab", 10, 0},
                                           CmpCase{"ab", "abc", 10, -1},
                                           CmpCase{nullptr, "a", 1, -1},
                                           CmpCase{"a", nullptr, 1, -1},
                                           CmpCase{"a", "a", 129, -1}));

TEST(UtilsStrings, LengthDifferenceDecidesWholeStrings)
{
    EXPECT_EQ(strCaseCmpN("abc", "abcd", -1), -1);
    // For whole strings of different length the result is the length difference: 3 - 4 = -1 and 5
    // - 1 = 4.
    EXPECT_EQ(strCaseCmpN("zzzzz", "a", -1), 4);
}

struct BlankCase {
    const char* text;
    int size;
    const char* want;
};

void PrintTo(const BlankCase& c, std::ostream* os)
{
    *os << "'" << c.text << "' in " << c.size;
}

class UtilsBlanksToPercent20 : public ::testing::TestWithParam<BlankCase> {};

TEST_P(UtilsBlanksToPercent20, Text)
{
    const BlankCase& c = GetParam();
    // The output holds size plus 8 bytes of '#', so any byte written at index size or beyond would
    // show.
    std::string out(c.size + 8, '#');
    int n = blanksToPercent20(c.text, &out[0], c.size);
    EXPECT_STREQ(out.c_str(), c.want);
    EXPECT_EQ(n, (int)std::string(c.want).size());
    // Output plus terminator leaves at least 4 bytes of size unused: with size 10, "abcdefgh" is
    // cut to six characters, and a blank becomes %20 only while its three characters still fit
    // within those six.
    EXPECT_LE(n, c.size - 4);
    EXPECT_EQ(out[c.size], '#');  // nothing written past size
}

INSTANTIATE_TEST_SUITE_P(, UtilsBlanksToPercent20,
                         ::testing::Values(BlankCase{"a b c", 64, "a%20b%20c"},
                                           BlankCase{"no-blank", 64, "no-blank"},
                                           BlankCase{"abcdefgh", 10, "abcdef"},
                                           BlankCase{"abcde fg", 10, "abcde"},
                                           BlankCase{"abc defg", 10, "abc%20"},
                                           BlankCase{"", 10, ""},
                                           BlankCase{"abc", 4, ""}));

TEST(UtilsStrings, HexByteAndWord)
{
    // hexByte accepts both upper- and lower-case letters.
    EXPECT_EQ(hexByte("ff"), 255);
    EXPECT_EQ(hexByte("A0"), 160);
    EXPECT_EQ(hexByte("0c"), 12);
    const unsigned char bytes[] = {0xff, 1, 2, 3, 4};
    uint32_t want = 0;
    // getU32 is compared with a memcpy of the same four bytes at offset 1, so it reads in host
    // byte order from a position off the array's start.
    std::memcpy(&want, bytes + 1, 4);
    EXPECT_EQ(getU32(bytes + 1), want);
}

// A key with its index reads as snprintf writes it; a key that does not
// fit is refused whole, never cut.
TEST(UtilsStrings, KeyWithIndexAsPrintfWritesIt)
{
    struct Case {
        const char* key;
        size_t length;
        long index;
    };
    // Only length characters of key are used: "dsv_tag_17" with 8 gives "dsv_tag_" followed by the
    // index; LONG_MIN and LONG_MAX give the widest indexes.
    const Case cases[] = {{"dsv_accctrl_", 12, 1},  {"usb_owner_", 10, 40},       {"UTAB_23_", 8, 0},
                          {"x", 1, -7},             {"", 0, 65535},               {"dsv_tag_17", 8, 3},
                          {"k", 1, LONG_MAX},       {"k", 1, LONG_MIN}};
    for (const Case& c : cases) {
        char want[64];
        const int n = std::snprintf(want, sizeof want, "%.*s%ld", int(c.length), c.key, c.index);
        char got[64];
        EXPECT_EQ(keyWithIndex(got, sizeof got, c.key, c.length, c.index), n) << want;
        EXPECT_STREQ(got, want);
        // Exactly its size fits; one byte less does not.
        EXPECT_EQ(keyWithIndex(got, size_t(n) + 1, c.key, c.length, c.index), n) << want;
        EXPECT_EQ(keyWithIndex(got, size_t(n), c.key, c.length, c.index), -1) << want;
    }
}
