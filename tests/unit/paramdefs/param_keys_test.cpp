// Every key the code passes as a literal to the parameter calls exists in
// the definitions: a mistyped key would silently read the default.
#include "paramdefs.h"
#include "ptable.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct KeyUse {
    std::string where;  // file:line
    std::string key;
};

// The literal keys of paramOn/paramInt/paramText/paramSet/paramExists and of
// a table's ref(), in one source text.
std::vector<KeyUse> keyUses(const std::string& text, const std::string& file)
{
    static const std::regex call(
        R"re(\b(?:paramOn|paramInt|paramText|paramSet|paramExists|ref)\(\s*"([^"\\]*)")re");
    std::vector<KeyUse> uses;
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
        size_t line = 1 + size_t(std::count(text.begin(), text.begin() + it->position(0), '\n'));
        uses.push_back({file + ":" + std::to_string(line), (*it)[1].str()});
    }
    return uses;
}

// A key is defined as it stands, or as the stem of a family ("usb_owner_"
// with its index appended: "usb_owner_1").
bool defined(PTable& table, const std::string& key)
{
    if (table.ref(key.c_str()))
        return true;
    int count = 0;
    Param* const* items = table.items(&count);
    for (int i = 0; i < count; ++i) {
        std::string name = items[i]->name;
        if (name.size() > key.size() && name.compare(0, key.size(), key) == 0 &&
            name.find_first_not_of("0123456789", key.size()) == std::string::npos)
            return true;
    }
    return false;
}

std::vector<std::string> unknownKeys(PTable& table, const std::vector<KeyUse>& uses)
{
    std::vector<std::string> unknown;
    for (const KeyUse& u : uses)
        if (!defined(table, u.key))
            unknown.push_back(u.where + ": \"" + u.key + "\"");
    return unknown;
}

class ParamKeys : public ::testing::Test {
protected:
    void SetUp() override { table_.reset(buildParamTable()); }
    void TearDown() override { table_->clear(); }
    std::unique_ptr<PTable> table_;
};

TEST_F(ParamKeys, EveryLiteralKeyInTheSourcesIsDefined)
{
    namespace fs = std::filesystem;
    std::vector<KeyUse> uses;
    for (const auto& entry : fs::recursive_directory_iterator(APPLIANCE_SOURCE_DIR "/src")) {
        std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h"))
            continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        std::string rel = fs::relative(entry.path(), APPLIANCE_SOURCE_DIR).string();
        for (KeyUse& u : keyUses(text.str(), rel))
            uses.push_back(std::move(u));
    }
    // The scan finds the calls at all (a broken pattern would pass vacuously).
    EXPECT_GT(uses.size(), 100u);
    std::vector<std::string> unknown = unknownKeys(*table_, uses);
    std::string list;
    for (const std::string& u : unknown)
        list += "\n  " + u;
    EXPECT_TRUE(unknown.empty()) << "keys without a definition:" << list;
}

TEST_F(ParamKeys, ScannerFindsAndJudgesEachForm)
{
    struct Case {
        const char* source;
        const char* key;  // the key found, or null for none
        bool known;
    };
    const Case cases[] = {
        {"if (paramOn(\"monitoring\"))", "monitoring", true},
        {"long v = paramInt(\"life\", 0, 5);", "life", true},
        {"paramText(\n        \"ip_addr\")", "ip_addr", true},
        {"paramSet(\"usb_owner_\", text, port);", "usb_owner_", true},
        {"paramExists(\"ipvlan_id_\", i)", "ipvlan_id_", true},
        {"table.ref(\"sys_name\")", "sys_name", true},
        {"paramInt(\"moniflag\")", "moniflag", false},       // a letter short
        {"paramOn(\"usb_owner_x\")", "usb_owner_x", false},  // not a family index
        {"paramText(\"ip_add\")", "ip_add", false},          // a prefix, not a family
        {"paramOn(\"no_such_key\")", "no_such_key", false},
        {"paramText(key)", nullptr, false},          // no literal
        {"s.find(\"monitoring\")", nullptr, false},  // not a parameter call
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        std::vector<KeyUse> uses = keyUses(c.source, "x.cpp");
        if (!c.key) {
            EXPECT_TRUE(uses.empty());
            continue;
        }
        ASSERT_EQ(uses.size(), 1u);
        EXPECT_EQ(uses[0].key, c.key);
        EXPECT_EQ(unknownKeys(*table_, uses).empty(), c.known);
    }
}

}  // namespace
