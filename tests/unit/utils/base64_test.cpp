/*
 * Tests base64Encode and base64Decode with tables of cases and a few line-wrapping cases. Both
 * output buffers are filled with sentinel bytes beyond the stated size, so each test also checks
 * that nothing is written at that index. Encoding writes 80 characters to a line and ends each
 * line, the last included, with CR LF; a start column shortens only the first line. A 200-byte
 * text is also decoded by the system's base64 tool. Decoding stops at padding, at a line break, at
 * a character outside the alphabet, or when the next group would not fit.
 */
#include "encode.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string encode(const std::string& in, int outSize, int column)
{
    std::vector<char> out((size_t)outSize + 16, '#');
    int n = base64Encode(reinterpret_cast<const unsigned char*>(in.data()), (int)in.size(),
                         out.data(), outSize, column);
    // The terminator must fall inside outSize, so outSize bytes hold at most outSize - 1
    // characters.
    EXPECT_EQ(out[(size_t)outSize], '#');  // nothing past the size
    // Reading up to the NUL also requires the encoder to terminate its output.
    std::string s(out.data());
    EXPECT_EQ(n, (int)s.size());
    return s;
}

std::string bytes(size_t n)
{
    // Bytes i·37 + 11, cut to 8 bits, so the input covers a spread of values, high bit included.
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += (char)(i * 37 + 11);
    return s;
}

struct EncCase {
    const char* name;
    std::string in;
    int outSize;
    int column;
    std::string want;
};

// gtest then shows a failing case by its name rather than by its bytes.
void PrintTo(const EncCase& c, std::ostream* os)
{
    *os << c.name;
}

class EncodeBase64Encode : public ::testing::TestWithParam<EncCase> {};

}  // namespace

TEST_P(EncodeBase64Encode, Text)
{
    const EncCase& c = GetParam();
    EXPECT_EQ(encode(c.in, c.outSize, c.column), c.want);
}

// The terminator takes room too: 8 bytes hold one group, "YWJj", plus its NUL, while 9 hold both
// groups; 4 bytes hold no group at all.
INSTANTIATE_TEST_SUITE_P(
    , EncodeBase64Encode,
    ::testing::Values(EncCase{"abc", "abc", 64, 0, "YWJj"},
                      EncCase{"one_byte", "a", 64, 0, "YQ=="},
                      EncCase{"two_bytes", "ab", 64, 0, "YWI="},
                      EncCase{"empty", "", 64, 0, ""},
                      // Four characters of room are needed for a group.
                      EncCase{"full_output_stops", "abcabc", 8, 0, "YWJj"},
                      EncCase{"exact_room", "abcabc", 9, 0, "YWJjYWJj"},
                      EncCase{"tiny_output", "abc", 4, 0, ""}),
    [](const ::testing::TestParamInfo<EncCase>& i) { return i.param.name; });

TEST(EncodeBase64, SixtyBytesMakeOneFullLine)
{
    std::string s = encode(bytes(60), 200, 0);
    // 60 bytes make 80 characters, followed by a CR LF even on the last line: 82 in all.
    ASSERT_EQ(s.size(), 82u);
    EXPECT_EQ(s.substr(80), "\r\n");
    EXPECT_EQ(s.find('\r'), 80u);
}

TEST(EncodeBase64, StartColumnShortensOnlyTheFirstLine)
{
    std::string s = encode(bytes(120), 400, 20);
    // First line: groups until more than 59 characters, i.e. 60.
    ASSERT_EQ(s.find("\r\n"), 60u);
    // Skips the first line's 60 characters and its CR LF.
    std::string rest = s.substr(62);
    EXPECT_EQ(rest.find("\r\n"), 80u);
    // 120 bytes give 160 characters plus two CR LFs.
    EXPECT_EQ(s.size(), 160u + 4u);
}

TEST(EncodeBase64, LineBreakNeedsTwoCharactersOfRoom)
{
    // 81 characters of room: the 80-character line fits, the CR LF does not.
    std::string s = encode(bytes(63), 82, 0);
    // Encoding stops at the missing break: the fourth line's characters are not written either.
    EXPECT_EQ(s.size(), 80u);
    EXPECT_EQ(s.find('\r'), std::string::npos);
}

TEST(EncodeBase64, MultiLineTextDecodesWithCoreutils)
{
    std::string in = bytes(200);
    std::string text = encode(in, 400, 0);
    ASSERT_NE(text.find("\r\n"), std::string::npos);
    char name[] = "/tmp/b64-test.XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    FILE* f = fdopen(fd, "w");
    std::string plain;
    // Only LF breaks remain once the CRs are dropped.
    for (char c : text)
        if (c != '\r')
            plain += c;
    std::fputs(plain.c_str(), f);
    std::fclose(f);
    std::string cmd = std::string("base64 -d ") + name;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string decoded;
    int ch;
    while ((ch = std::fgetc(p)) != EOF)
        decoded += (char)ch;
    // pclose returns 0 only when the tool exits with status 0.
    EXPECT_EQ(pclose(p), 0);
    std::remove(name);
    EXPECT_EQ(decoded, in);
}

struct DecCase {
    const char* name;
    const char* text;
    int outSize;
    std::string want;
};

void PrintTo(const DecCase& c, std::ostream* os)
{
    *os << c.name;
}

class EncodeBase64Decode : public ::testing::TestWithParam<DecCase> {};

TEST_P(EncodeBase64Decode, Bytes)
{
    const DecCase& c = GetParam();
    std::vector<unsigned char> out((size_t)c.outSize + 8, 0xAA);
    // n is the number of bytes decoded; out is pre-filled with 0xAA so that a write at outSize
    // shows.
    int n = base64Decode(c.text, out.data(), c.outSize);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), (size_t)n), c.want);
    EXPECT_EQ(out[(size_t)c.outSize], 0xAA);  // nothing past the size
}

// "YWJjZGVm" holds 6 bytes, but with room 4 only the first group of 3 fits, so decoding stops with
// "abc". In "YW*Jj" the partial "YW" still yields 'a'.
INSTANTIATE_TEST_SUITE_P(
    , EncodeBase64Decode,
    ::testing::Values(DecCase{"plain", "YWJj", 16, "abc"},
                      DecCase{"padding_stops", "YQ==YWJj", 16, "a"},
                      DecCase{"line_break_stops", "YWJj\r\nYWJj", 16, "abc"},
                      DecCase{"garbage_stops", "YW*Jj", 16, "a"},
                      DecCase{"one_byte_short_of_size", "YWJjZGVm", 4, "abc"},
                      DecCase{"basic_auth", "dXNlcjpwYXNz", 64, "user:pass"},
                      DecCase{"empty", "", 4, ""}),
    [](const ::testing::TestParamInfo<DecCase>& i) { return i.param.name; });
