// The service instance name and its renaming.
#include "mdns_names.h"

#include <gtest/gtest.h>

namespace {
TEST(MdnsNames, InstanceNames)
{
    const std::string long124(124, 'a'), long123(123, 'b');
    struct Case {
        const char* what;
        std::string configured;
        int countBefore;
        std::string name;
        int countAfter;
        bool renamable;
    } cases[] = {
        {"empty: product@default name", "", 5, "myUTN-80@NQ123456", 5, false},
        {"containing the default name", "Office NQ123456", 3, "Office NQ123456", 3, false},
        {"a plain name gets (2)", "Office", 0, "Office (2)", 2, true},
        {"its own suffix is replaced", "Office (7)", 7, "Office (7)", 7, true},
        {"two-digit suffix", "Office (42)", 43, "Office (43)", 43, true},
        {"after 99 comes 2", "Office", 100, "Office (2)", 2, true},
        {"no blank before '(' is no suffix", "Office(7)", 3, "Office(7) (3)", 3, true},
        {"124 characters: suffix from position 123", long124, 4, std::string(123, 'a') + " (4)", 4,
         true},
        {"123 characters: suffix at the end", long123, 4, long123 + " (4)", 4, true},
    };
    for (const Case& c : cases) {
        int count = c.countBefore;
        std::string name;
        EXPECT_EQ(mdnsInstanceName(c.configured, "myUTN-80", "NQ123456", count, name), c.renamable)
            << c.what;
        EXPECT_EQ(name, c.name) << c.what;
        EXPECT_EQ(count, c.countAfter) << c.what;
    }
}

TEST(MdnsNames, SuffixNumber)
{
    struct Case {
        const char* text;
        int n;
    } cases[] = {{"Office (7)", 7}, {"Office (99)", 99}, {"Office (100)", 0}, {"(7)", 0},
                 {"x (7)", 7},      {"Office", 0},       {"Office (7) ", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(mdnsNameSuffix(c.text), c.n) << c.text;
}
}  // namespace
