#include "../../../src/platform/paramdefs/param_lists.h"
#include <gtest/gtest.h>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <set>
#include <string>

namespace {

TEST(ParamDefsLists, TimeZoneRowsFollowTheirGroups)
{
    ListRows tz = timeZonesList();
    ASSERT_EQ(tz.count, 225);
    int headings = 0;
    std::string offset;
    for (int i = 0; i < tz.count; ++i) {
        const P3Row& r = tz.rows[i];
        if (!r.key) {
            ++headings;
            offset = r.text;
            EXPECT_STREQ(r.value, "");
            continue;
        }
        ASSERT_FALSE(offset.empty()) << "zone before the first heading: " << r.key;
        // The key is the name, or for a name an earlier group has too, the
        // name and the group's offset.
        const std::string key = r.key, name = r.text;
        EXPECT_TRUE(key == name || key == name + " (" + offset + ")") << key;
        // The value begins with the group's offset.
        EXPECT_EQ(std::string(r.value).substr(0, offset.size()), offset) << r.key;
    }
    EXPECT_EQ(headings, 37);
    EXPECT_EQ(tz.count - headings, 188);
    EXPECT_STREQ(tz.rows[0].text, "UTC-11:00");
    EXPECT_STREQ(tz.rows[tz.count - 1].key, "LINT");
}

struct ZoneValue {
    const char* key;
    const char* value;  // of the first row with the key
};

class ParamDefsZoneValue : public ::testing::TestWithParam<ZoneValue> {};

TEST_P(ParamDefsZoneValue, FirstRowWins)
{
    ListRows tz = timeZonesList();
    int i = 0;
    while (i < tz.count && (!tz.rows[i].key || std::strcmp(tz.rows[i].key, GetParam().key)))
        ++i;
    ASSERT_LT(i, tz.count);
    EXPECT_STREQ(tz.rows[i].value, GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Zones, ParamDefsZoneValue,
    ::testing::Values(ZoneValue{"CET", "UTC+1:00"}, ZoneValue{"CET/CEST (EU)", "UTC+1:00 EU"},
                      ZoneValue{"CST", "UTC-6:00"}, ZoneValue{"AST", "UTC-4:00"},
                      ZoneValue{"GST", "UTC-2:00"}, ZoneValue{"LKT", "UTC+5:30"},
                      ZoneValue{"WST", "UTC-11:00"}, ZoneValue{"IST", "UTC+5:30"},
                      ZoneValue{"NST/NDT (StJohns)", "UTC-3:30 StJohns"},
                      ZoneValue{"LHST (Lord Howe Island)", "UTC+10:30 Lord Howe Island"},
                      ZoneValue{"CHAST/CHADT (Chatham)", "UTC+12:45 Chatham"}),
    [](const ::testing::TestParamInfo<ZoneValue>& i) { return "row" + std::to_string(i.index); });

TEST(ParamDefsLists, KeysAreUniqueWithinEachFixedList)
{
    // A repeated key would leave its later row unreachable.
    ListRows lists[] = {
#define LIST(name) name##List(),
#define ROW(key, text, value)
#define END_LIST(name)
#include "../../../src/platform/paramlists.def"
#undef LIST
#undef ROW
#undef END_LIST
    };
    for (const ListRows& l : lists) {
        std::set<std::string> keys;
        for (int i = 0; i < l.count; ++i)
            EXPECT_TRUE(keys.insert(l.rows[i].key).second) << l.rows[i].key;
    }
}

}  // namespace

namespace {

std::string sourceFile(const char* rel)
{
    std::ifstream in(std::string(APPLIANCE_SOURCE_DIR) + "/" + rel);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The lists whose display texts are translated are exactly those marked for
// the catalogue: a translated list with an unmarked text would never get a
// translation, a marked one without PF_XLATE would never show it.
TEST(ParamDefsLists, TranslatedListsAreMarkedForTheCatalogue)
{
    std::map<std::string, bool> marked;  // list -> every display text marked
    std::istringstream lists(sourceFile("src/platform/paramlists.def"));
    std::string current;
    for (std::string line; std::getline(lists, line);) {
        if (!line.compare(0, 5, "LIST(")) {
            current = line.substr(5, line.find(')') - 5);
            marked[current] = true;
        } else if (!line.compare(0, 4, "ROW(")) {
            // ROW("key", N_("text"), "value")
            size_t afterKey = line.find("\",", 5);
            ASSERT_NE(afterKey, std::string::npos) << line;
            size_t text = line.find_first_not_of(' ', afterKey + 2);
            if (line.compare(text, 3, "N_("))
                marked[current] = false;
        }
    }
    ASSERT_EQ(marked.size(), 27u);

    std::istringstream defs(sourceFile("include/platform/paramdefs.def"));
    int listParams = 0;
    for (std::string line; std::getline(defs, line);) {
        size_t rows = line.find("ROWS(");
        if (line.compare(0, 13, "PARAM(P3List,") || rows == std::string::npos)
            continue;
        ++listParams;
        std::string list = line.substr(rows + 5, line.find(')', rows) - rows - 5);
        bool xlate = std::stoul(line.substr(line.rfind("0x")), nullptr, 16) & PF_XLATE;
        if (list == "timeZones") {
            EXPECT_FALSE(xlate);
            continue;
        }
        ASSERT_TRUE(marked.count(list)) << list;
        EXPECT_EQ(marked[list], xlate) << line;
    }
    EXPECT_EQ(listParams, 39);
}

}  // namespace
