#include "moni.h"
#include "moni_line.h"
#include <gtest/gtest.h>
#include <string>

namespace {

std::string line(const struct tm* t, unsigned categories, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

std::string line(const struct tm* t, unsigned categories, const char* format, ...)
{
    char out[MoniLog::kLineMax];
    va_list ap;
    va_start(ap, format);
    int n = formatMoniLine(out, t, categories, format, ap);
    va_end(ap);
    return std::string(out, n);
}

struct tm at(int mday, int hour, int min, int sec)
{
    struct tm t{};
    t.tm_mday = mday;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    return t;
}

struct TagCase {
    unsigned categories;
    const char* expect;
};

class MoniLogLineTags : public ::testing::TestWithParam<TagCase> {};

TEST_P(MoniLogLineTags, TextColumnStaysForOneOrNoTag)
{
    struct tm t = at(3, 14, 5, 9);
    EXPECT_EQ(line(&t, GetParam().categories, "up"), GetParam().expect);
}

INSTANTIATE_TEST_SUITE_P(Categories, MoniLogLineTags,
                         ::testing::Values(TagCase{0x11, " 03 14:05:09 | ERR ACC | up\r\n"},
                                           TagCase{0x2, " 03 14:05:09 | STA     | up\r\n"},
                                           TagCase{0x0, " 03 14:05:09 |         | up\r\n"},
                                           TagCase{0x1f, " 03 14:05:09 | ERR STA PAR UPO ACC | up\r\n"},
                                           TagCase{0x100, " 03 14:05:09 |         | up\r\n"}));

TEST(MoniLogLine, NoTimeGivesZeros)
{
    EXPECT_EQ(line(nullptr, 0x4, "x"), " 00 00:00:00 | PAR     | x\r\n");
}

TEST(MoniLogLine, LongTextIsCutToTheLineLimit)
{
    struct tm t = at(28, 23, 59, 59);
    std::string text(1000, 'a');
    std::string l = line(&t, 0x1, "%s", text.c_str());
    ASSERT_EQ(l.size(), 512u);
    EXPECT_EQ(l.substr(0, 27), " 28 23:59:59 | ERR     | aa");
    EXPECT_EQ(l.substr(510), "\r\n");
    EXPECT_EQ(l.find_first_not_of('a', 25), 510u);
}

TEST(MoniLogLine, TextThatJustFitsIsKept)
{
    struct tm t = at(1, 0, 0, 0);
    std::string text(512 - 2 - 25, 'b');  // prefix " 01 00:00:00 | ERR     | " is 25
    std::string l = line(&t, 0x1, "%s", text.c_str());
    EXPECT_EQ(l.size(), 512u);
    EXPECT_EQ(l.substr(25, text.size()), text);
    EXPECT_EQ(line(&t, 0x1, "%s!", text.c_str()), l) << "one more character is cut";
}

TEST(MoniLogLine, FormatArgumentsOfEveryKind)
{
    struct tm t = at(3, 14, 5, 9);
    int x = 0;
    char expect[256];
    std::snprintf(expect, sizeof expect, "%d %u %x %#o %ld %lld %s %c %5.2f %e %p %% %-4s| %03d", -7,
                  4000000000u, 0xbeefu, 8u, -123456789L, 1LL << 40, "str", 'Z', 3.14159, 1e-9,
                  static_cast<void*>(&x), "ab", 5);
    EXPECT_EQ(line(&t, 0x2, "%d %u %x %#o %ld %lld %s %c %5.2f %e %p %% %-4s| %03d", -7,
                   4000000000u, 0xbeefu, 8u, -123456789L, 1LL << 40, "str", 'Z', 3.14159, 1e-9,
                   static_cast<void*>(&x), "ab", 5),
              std::string(" 03 14:05:09 | STA     | ") + expect + "\r\n");
}

TEST(MoniLogLine, ControlCharactersCannotForgeLines)
{
    struct tm t = at(3, 14, 5, 9);
    EXPECT_EQ(line(&t, 0x10, "user %s logged in", "bob\r\n 03 14:05:10 | ERR     | fake\tx\x7f\x1b"),
              " 03 14:05:09 | ACC     | user bob   03 14:05:10 | ERR     | fake x   logged in\r\n");
    EXPECT_EQ(line(&t, 0x10, "%c|%s", 0, "\xc3\xa4"), " 03 14:05:09 | ACC     |  |\xc3\xa4\r\n")
        << "NUL becomes a blank, UTF-8 stays";
}

}  // namespace
