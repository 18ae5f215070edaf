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
    std::vector<char> out((size_t)c.outSize + 8, '#');
    int n = htmlEscape(c.text, out.data(), c.outSize);
    EXPECT_EQ(std::string(out.data()), c.want);
    EXPECT_EQ(n, (int)c.want.size());
    EXPECT_EQ(out[(size_t)c.outSize], '#');
}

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
