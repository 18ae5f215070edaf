/*
 * Exercises the three-column list parameter, whose rows hold a key, a value and a display text. A
 * set selects a row by exact, case-sensitive key, while is and isOneOf compare keys without regard
 * to case. getText reads any row and column by a selector built from a column constant and a row
 * index, or reads the current row.
 */
#include "fixture.h"
#include <gtest/gtest.h>

namespace {

TEST(ParamList, RepeatedKeySelectsTheFirstRow)
{
    FixtureTable t;
    auto* p = static_cast<P3List*>(t["ntp_tzone"]);
    // Setting "CST" selects row index 1, whose value column holds "UTC-6:00", and reports
    // PA_NETRESTART.
    EXPECT_EQ(p->setFromString("CST"), PA_NETRESTART);
    EXPECT_EQ(p->current(), 1);
    EXPECT_EQ(p->currentValue(), "UTC-6:00");
}

TEST(ParamList, SetTwiceToTheSameNewKeyKeepsTheMark)
{
    FixtureTable t;
    auto* p = static_cast<P3List*>(t["language"]);
    // The second equal set keeps the mark, because marking compares with the committed key "en"
    // and not with the previous set.
    p->setFromString("de");
    p->setFromString("de");
    EXPECT_TRUE(p->isChanged());
    EXPECT_EQ(p->currentValue(), "de_DE.UTF-8");
    EXPECT_EQ(p->currentText(), "Deutsch");
    EXPECT_EQ(p->key(), "de");
    EXPECT_EQ(p->stored(), "de");
}

TEST(ParamList, UnknownOrCaseDifferentKeyIsRefused)
{
    FixtureTable t;
    auto* p = static_cast<P3List*>(t["language"]);
    // An upper-case key or an unknown key returns 0 and leaves "en" selected and unmarked.
    EXPECT_EQ(p->setFromString("DE"), 0);
    EXPECT_EQ(p->setFromString("xx"), 0);
    EXPECT_EQ(p->key(), "en");
    EXPECT_FALSE(p->isChanged());
    // is and isOneOf ignore case, so "EN" and "En" match the current key "en"; the list passed to
    // isOneOf ends with nullptr.
    EXPECT_TRUE(p->is("EN"));
    const char* const some[] = {"fr", "En", nullptr};
    EXPECT_TRUE(p->isOneOf(some));
    const char* const none[] = {"fr", nullptr};
    EXPECT_FALSE(p->isOneOf(none));
}

TEST(ParamList, GetTextSelectsRowAndColumn)
{
    FixtureTable t;
    auto* p = static_cast<P3List*>(t["language"]);
    char buf[32];
    // kDisplay|2 reads the display text of row 2. The return counts bytes, so "Français" gives 9
    // because ç takes two bytes in UTF-8. kCurrent alone reads the current key.
    EXPECT_EQ(p->getText(P3List::kDisplay | 2, buf, sizeof buf), 9);
    EXPECT_STREQ(buf, "Français");
    EXPECT_EQ(p->getText(P3List::kValue | 1, buf, sizeof buf), 11);
    EXPECT_STREQ(buf, "de_DE.UTF-8");
    EXPECT_EQ(p->getText(P3List::kCurrent, buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "en");
    // With a size of 3 the copy is cut to 3 bytes with no terminator and returns 3, so the check
    // builds a string of exactly 3 bytes.
    EXPECT_EQ(p->getText(P3List::kValue | 1, buf, 3), 3) << "cut to the size";
    EXPECT_EQ(std::string(buf, 3), "de_");
}

TEST(ParamList, GetTextOutsideTheRowsPrintsTheErrorLine)
{
    FixtureTable t;
    auto* p = static_cast<P3List*>(t["language"]);
    char buf[32];
    testing::internal::CaptureStdout();
    // A selector past the rows returns 0 and prints an error line naming the list and the
    // selector.
    EXPECT_EQ(p->getText(0x7fff, buf, sizeof buf), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "ERROR P3List:language nix:0 ill base idx:x00007fff > 0x3\n");

    P3Row rows[] = {{"a", "A", nullptr}};
    // A list built with a nullptr default has no current row: hasValue is false, kCurrent fails
    // with an error line, and key and stored are empty.
    P3List none("fx_list", nullptr, 1, rows, 0);
    EXPECT_FALSE(none.hasValue());
    testing::internal::CaptureStdout();
    EXPECT_EQ(none.getText(P3List::kCurrent, buf, sizeof buf), 0);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "ERROR P3List:fx_list nix:1 ill base idx:x80000000 > 0x1\n");
    EXPECT_EQ(none.key(), "");
    EXPECT_EQ(none.stored(), "");
}

}  // namespace
