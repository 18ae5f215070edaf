/*
 * Tests the parameter table's lookups: find by full key or by prefix plus index, the bound on key
 * length, the abort on duplicate keys, and item sorting. It also covers the visible walk that
 * skips masked and hidden entries, and the highest index of a key family. Most tests use the
 * fixture table; some build small tables from heap PInt objects and call clear at the end.
 */
#include "fixture.h"
#include <gtest/gtest.h>
#include <cstring>

namespace {

TEST(ParamTableLookup, FindByKeyAndIndex)
{
    FixtureTable t;
    Param* p3 = t["dsv_accctrl_3"];
    ASSERT_NE(p3, nullptr);
    // A 12-character prefix with index 3 reaches dsv_accctrl_3, while index 0 matches nothing.
    EXPECT_EQ(t.table.find("dsv_accctrl_", 12, 3), p3);
    EXPECT_EQ(t.table.find("dsv_accctrl_", 12, 0), nullptr);
    // The test requires 0x10003 to resolve to the same entry as index 3.
    EXPECT_EQ(t.table.find("dsv_accctrl_", 12, 0x10003), p3);
    EXPECT_EQ(t.table.find("dsv_accctrl_3", 13, PTable::kAsGiven), p3);
    // Only the first 13 characters are read, so the trailing "xyz" is ignored.
    EXPECT_EQ(t.table.find("dsv_accctrl_3xyz", 13, PTable::kAsGiven), p3) << "length bounds the key";
    EXPECT_EQ(t.table.find("dsv_accctrl_", 12, 9), nullptr);
    EXPECT_EQ(t.table.find("zzz"), nullptr);
    EXPECT_EQ(t.table.find("aaa"), nullptr);
    // Once hidden, the entry is no longer returned by find, but ref still returns it.
    p3->addFlags(PF_HIDDEN);
    EXPECT_EQ(t.table.find("dsv_accctrl_", 12, 3), nullptr);
    EXPECT_EQ(t.table.ref("dsv_accctrl_3"), p3) << "references reach hidden ones";
}

TEST(ParamTableLookup, LongKeysAreBounded)
{
    std::string k60(60, 'k');
    std::string k59(59, 'k');
    // k59 plus "7" is a 60-character key, the same text as k59 with index 7.
    std::string k59i = k59 + "7";
    auto* a = new PInt(strdup(k60.c_str()), 0, 0, nullptr, 0);
    auto* b = new PInt(strdup(k59i.c_str()), 0, 0, nullptr, 0);
    PTable t({a, b});
    EXPECT_EQ(t.find(k60.c_str(), 60), a);
    EXPECT_EQ(t.find((k60 + "x").c_str(), 61), nullptr);
    // The 60 characters plus the five digits of 65535 make the 65 named in the message.
    EXPECT_EQ(t.find(k60.c_str(), 60, 65535), nullptr) << "65 characters do not fit";
    EXPECT_EQ(t.find(k59.c_str(), 59, 7), b);
    // The names came from strdup, so the test frees them itself.
    free(const_cast<char*>(a->name));
    free(const_cast<char*>(b->name));
    t.clear();
}

TEST(ParamTableLookup, DuplicateKeyAborts)
{
    // The constructor must end the process with this message when two items share a key.
    EXPECT_DEATH(
        {
            PTable t({new PInt("fx_a", 0, 0, nullptr, 0), new PInt("fx_a", 1, 0, nullptr, 0)});
        },
        "duplicate parameter key \"fx_a\"");
}

TEST(ParamTableLookup, TablesAreSortedWhateverTheInputOrder)
{
    auto* c = new PInt("c", 0, 0, nullptr, 0);
    auto* a = new PInt("a", 0, 0, nullptr, 0);
    auto* b = new PInt("B", 0, 0, nullptr, 0);
    // Input order c, a, B comes out as B, a, c: the order is byte-wise, so uppercase sorts first.
    PTable t({c, a, b});
    int n = 0;
    Param* const* items = t.items(&n);
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(items[0]->name, "B");
    EXPECT_STREQ(items[1]->name, "a");
    EXPECT_STREQ(items[2]->name, "c");
    EXPECT_EQ(t.find("a"), a);
    // The constructor also sets each item's owner to the table.
    EXPECT_EQ(a->owner, &t);
    t.clear();
}

TEST(ParamTableLookup, VisibleWalkLeavesOutMaskedAndHidden)
{
    FixtureTable t;
    int n = 0;
    Param* const* items = t.table.items(&n);
    t["dsv_port"]->addFlags(PF_HIDDEN);
    int expected = 0;
    for (int i = 0; i < n; ++i)
        if (!(items[i]->getFlags() & (3 | PF_HIDDEN)))
            ++expected;
    ASSERT_EQ(t.table.countVisible(3), expected);
    EXPECT_LT(expected, n);
    for (int i = 0; i < expected; ++i) {
        Param* p = t.table.nthVisible(i, 3);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->getFlags() & (3 | PF_HIDDEN), 0u) << p->name;
        if (i) {
            // Visible items come in ascending name order.
            EXPECT_LT(strcmp(t.table.nthVisible(i - 1, 3)->name, p->name), 0);
        }
    }
    EXPECT_EQ(t.table.nthVisible(expected, 3), nullptr);
    EXPECT_EQ(t.table.nthVisible(-1, 3), nullptr);
    // With mask 0 only the hidden dsv_port is left out.
    EXPECT_EQ(t.table.countVisible(0), n - 1);
}

TEST(ParamTableLookup, MaxIndexOfAFamily)
{
    FixtureTable t;
    EXPECT_EQ(t.table.maxIndex("dsv_accctrl_", 12), 3);
    EXPECT_EQ(t.table.maxIndex("DSV_ACCCTRL_", 12), 3) << "prefix ignores case";
    t["dsv_accctrl_3"]->addFlags(PF_HIDDEN);
    // Members with PF_NOSNMP drop out like hidden ones, so the maximum falls to the next index
    // still counted.
    EXPECT_EQ(t.table.maxIndex("dsv_accctrl_", 12), 2);
    t["dsv_accctrl_2"]->addFlags(PF_NOSNMP);
    EXPECT_EQ(t.table.maxIndex("dsv_accctrl_", 12), 1);
    // A prefix with no members gives 0.
    EXPECT_EQ(t.table.maxIndex("nothing_", 8), 0);
}

}  // namespace
