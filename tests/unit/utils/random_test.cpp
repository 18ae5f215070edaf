/*
 * Checks randomText and newTan from strutil: which characters they draw, that two draws differ,
 * and where newTan writes its result.
 */
#include "strutil.h"
#include <gtest/gtest.h>
#include <cctype>
#include <cstring>
#include <set>
#include <string>

TEST(UtilsRandomText, OnlyTheSixtyTwoCharacters)
{
    // 20000 characters make it all but sure that each of the 62 letters and digits appears.
    std::string s(20000, '\0');
    randomText(&s[0], (int)s.size());
    std::set<char> seen;
    for (char c : s) {
        ASSERT_TRUE(std::isalnum((unsigned char)c)) << (int)c;
        seen.insert(c);
    }
    // 20000 draws miss one of 62 characters with a chance below 1e-130.
    EXPECT_EQ(seen.size(), 62u);
}

TEST(UtilsRandomText, TwoDrawsDiffer)
{
    char a[33] = {}, b[33] = {};
    randomText(a, 32);
    randomText(b, 32);
    EXPECT_STRNE(a, b);
}

TEST(UtilsRandomText, NewTanFillsTheGlobalOrTheGivenBuffer)
{
    std::string before = Tan;
    // A null argument refills the global Tan with 16 characters; a given buffer is filled instead,
    // and Tan keeps its value.
    newTan(nullptr);
    EXPECT_EQ(std::strlen(Tan), 16u);
    EXPECT_NE(before, Tan);
    char mine[20];
    std::memset(mine, 'x', sizeof mine);
    std::string global = Tan;
    newTan(mine);
    EXPECT_EQ(std::strlen(mine), 16u);
    EXPECT_EQ(global, Tan);
}
