/*
 * Tests three HTML escapers from encode.h. htmlEscape writes into a bounded buffer, turns blanks
 * into &nbsp; and keeps numeric character references. htmlAttrEscape escapes every ampersand and
 * leaves blanks alone. htmlEscaped returns a std::string in either form and never cuts the text.
 * Each buffer case checks the output text, the returned length, and that the byte at the given
 * size is untouched.
 */
#include "encode.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

struct HtmlCase {
    const char* name;
    const char* text;
    int outSize;
    std::string want;
};

void PrintTo(const HtmlCase& c, std::ostream* os)
{
    *os << c.name;
}

class EncodeHtmlEscape : public ::testing::TestWithParam<HtmlCase> {};

TEST_P(EncodeHtmlEscape, Text)
{
    const HtmlCase& c = GetParam();
    // Eight '#' guard bytes follow the permitted size, so any write past it changes out[outSize].
    std::vector<char> out((size_t)c.outSize + 8, '#');
    int n = htmlEscape(c.text, out.data(), c.outSize);
    EXPECT_EQ(std::string(out.data()), c.want);
    EXPECT_EQ(n, (int)c.want.size());
    // The first byte past the permitted size must still hold the fill.
    EXPECT_EQ(out[(size_t)c.outSize], '#');
}

// The size check comes before each character, so with size 12 the letters stop after 4 while "abc"
// still gets a whole &lt; (7 characters). Size 8 leaves room for nothing. A bare &amp is escaped
// even though it looks like an entity.
INSTANTIATE_TEST_SUITE_P(
    , EncodeHtmlEscape,
    ::testing::Values(HtmlCase{"less_than", "a<b", 64, "a&lt;b"},
                      HtmlCase{"character_reference_kept", "&#228;&amp", 64, "&#228;&amp;amp"},
                      HtmlCase{"all", "a b\"c'd>e", 64, "a&nbsp;b&quot;c&apos;d&gt;e"},
                      HtmlCase{"trailing_ampersand", "x&", 64, "x&amp;"},
                      // Stops before the output reaches size - 8 characters.
                      HtmlCase{"stop_at_size_minus_8", "abcdefghijklmnop", 12, "abcd"},
                      HtmlCase{"entity_near_the_end", "abc<<<<", 12, "abc&lt;"},
                      HtmlCase{"too_small", "abc", 8, ""}),
    [](const ::testing::TestParamInfo<HtmlCase>& i) { return i.param.name; });

class EncodeHtmlAttrEscape : public ::testing::TestWithParam<HtmlCase> {};

TEST_P(EncodeHtmlAttrEscape, Text)
{
    const HtmlCase& c = GetParam();
    std::vector<char> out((size_t)c.outSize + 8, '#');
    int n = htmlAttrEscape(c.text, out.data(), c.outSize);
    EXPECT_EQ(std::string(out.data()), c.want);
    EXPECT_EQ(n, (int)c.want.size());
    EXPECT_EQ(out[(size_t)c.outSize], '#');
}

// htmlAttrEscape uses the whole size: "ab&lt;" needs 6 bytes plus the terminator, so 7 fits it and
// 6 drops the entity. A size of 1 holds only the terminator. Quotes become &quot; and apostrophes
// become &#39;.
INSTANTIATE_TEST_SUITE_P(
    , EncodeHtmlAttrEscape,
    ::testing::Values(HtmlCase{"blanks_stay", "a b", 64, "a b"},
                      HtmlCase{"breakout", "\"><img src=x>", 64, "&quot;&gt;&lt;img src=x&gt;"},
                      // Every '&', a character reference too: it comes back as typed.
                      HtmlCase{"reference_escaped", "&#34;'", 64, "&amp;#34;&#39;"},
                      // An entity that does not fit with the terminator is left out whole.
                      HtmlCase{"entity_cut_whole", "ab<", 6, "ab"},
                      HtmlCase{"exact_fit", "ab<", 7, "ab&lt;"},
                      HtmlCase{"one_byte", "abc", 1, ""}),
    [](const ::testing::TestParamInfo<HtmlCase>& i) { return i.param.name; });

struct EscapedCase {
    const char* name;
    HtmlEscape form;
    std::string text;  // may hold a zero byte
    size_t length;     // of text given to htmlEscaped
    std::string want;
};

void PrintTo(const EscapedCase& c, std::ostream* os)
{
    *os << c.name;
}

std::string repeated(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

class EncodeHtmlEscaped : public ::testing::TestWithParam<EscapedCase> {};

TEST_P(EncodeHtmlEscaped, WholeText)
{
    const EscapedCase& c = GetParam();
    // htmlEscaped stops at the given length and also at a zero byte inside it.
    EXPECT_EQ(htmlEscaped(c.text.data(), c.length, c.form), c.want);
    // The string form: the whole string, to its first zero byte.
    if (c.length == c.text.size()) {
        EXPECT_EQ(htmlEscaped(c.text, c.form), c.want);
    }
}

// 400 repetitions make 2000 input characters and much longer output, all of which must come back;
// length 2 on "a<bc" keeps "a<" only.
INSTANTIATE_TEST_SUITE_P(
    , EncodeHtmlEscaped,
    ::testing::Values(
        // Neither form cuts a text, however far its entities take it.
        EscapedCase{"attribute_long", HtmlEscape::attribute, repeated("\"<&'>", 400), 2000,
                    repeated("&quot;&lt;&amp;&#39;&gt;", 400)},
        EscapedCase{"blanks_long", HtmlEscape::blanks, repeated(" \"", 1000), 2000,
                    repeated("&nbsp;&quot;", 1000)},
        EscapedCase{"attribute_blanks_stay", HtmlEscape::attribute, "a b", 3, "a b"},
        EscapedCase{"attribute_reference_escaped", HtmlEscape::attribute, "&#228;", 6,
                    "&amp;#228;"},
        EscapedCase{"blanks_reference_kept", HtmlEscape::blanks, "&#228;&a", 8, "&#228;&amp;a"},
        EscapedCase{"ends_at_length", HtmlEscape::attribute, "a<bc", 2, "a&lt;"},
        // A '#' past the length does not make a character reference.
        EscapedCase{"reference_past_length", HtmlEscape::blanks, "x&#1;", 2, "x&amp;"},
        EscapedCase{"ends_at_zero_byte", HtmlEscape::blanks, std::string("a b\0<", 5), 5,
                    "a&nbsp;b"}),
    [](const ::testing::TestParamInfo<EscapedCase>& i) { return i.param.name; });

TEST(EncodeHtmlEscapedNull, IsEmpty)
{
    // A null text gives an empty string, even when a nonzero length is passed.
    EXPECT_EQ(htmlEscaped(static_cast<const char*>(nullptr)), "");
    EXPECT_EQ(htmlEscaped(nullptr, 4, HtmlEscape::blanks), "");
}
