// The typed handles reach the object their key names: by slot in a table
// built from the definitions, by key in any other table.
#include "param_access.h"
#include "param_keys.h"
#include "paramdefs.h"
#include "ptable.h"
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace {

class ParamKeys : public ::testing::Test {
protected:
    void SetUp() override { table_.reset(buildParamTable()); }
    void TearDown() override { table_->clear(); }
    std::unique_ptr<PTable> table_;
};

// Every definition line's handle, as the line's key and index range.
struct Line {
    const char* key;
    int first;
    int last;
};

std::vector<Line> definitionLines()
{
    size_t n = 0;
    const ParamDef* defs = paramDefs(&n);
    std::vector<Line> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back({defs[i].key, defs[i].first, defs[i].last});
    return out;
}

TEST_F(ParamKeys, EverySlotHoldsTheObjectItsKeyNames)
{
    std::vector<Line> lines = definitionLines();
    ASSERT_EQ(lines.size(), size_t(pk::detail::kLines));
    for (uint16_t line = 0; line < pk::detail::kLines; ++line) {
        const Line& l = lines[line];
        SCOPED_TRACE(l.key);
        EXPECT_STREQ(pk::detail::kKeys[line], l.key);
        const uint16_t slot = pk::detail::slotOf(line);
        if (!l.first) {
            ScalarKey key(slot, l.key, 0, 0);
            ASSERT_NE(table_->ref(key), nullptr);
            EXPECT_EQ(table_->ref(key), table_->ref(l.key));
            continue;
        }
        FamilyKey key(slot, l.key, l.first, l.last);
        for (int i = l.first; i <= l.last; ++i) {
            const std::string name = l.key + std::to_string(i);
            ASSERT_NE(table_->ref(key, i), nullptr) << name;
            EXPECT_EQ(table_->ref(key, i), table_->ref(name.c_str())) << name;
        }
        EXPECT_EQ(table_->ref(key, l.first - 1), nullptr);
        EXPECT_EQ(table_->ref(key, l.last + 1), nullptr);
    }
    int count = 0;
    table_->items(&count);
    EXPECT_EQ(count, int(pk::kSlots));
}

TEST_F(ParamKeys, HandlesAreTypedByTheParameterClass)
{
    static_assert(std::is_same<decltype(table_->ref(pk::ip_addr)), PIp4Addr*>::value, "");
    static_assert(std::is_same<decltype(table_->ref(pk::dsv_pkvalid_, 1)), P3List*>::value, "");
    static_assert(std::is_same<decltype(table_->ref(pk::relay_eves)), PInt*>::value, "");
    EXPECT_EQ(table_->ref(pk::ip_addr), table_->ref("ip_addr"));
    EXPECT_EQ(table_->ref(pk::dsv_pkvalid_, 40), table_->ref("dsv_pkvalid_40"));
}

// A table made of other objects (a test's few, in any order) is searched by
// key; a handle whose key it lacks finds nothing.
TEST(ParamKeysOtherTables, FoundByKey)
{
    std::vector<Param*> items = {
        new PBool("snmpv1", 1, 0),
        new PCharP("usb_owner_2", "-", 0, nullptr, 0),
        new PInt("dsv_port", 9200, 0, nullptr, 0),
    };
    PTable t(items);
    EXPECT_EQ(t.ref(pk::dsv_port), items[2]);
    EXPECT_EQ(t.ref(pk::snmpv1), items[0]);
    EXPECT_EQ(t.ref(pk::usb_owner_, 2), items[1]);
    EXPECT_EQ(t.ref(pk::usb_owner_, 3), nullptr);
    EXPECT_EQ(t.ref(pk::ip_addr), nullptr);
    // A name with the wrong class is not taken for the handle's class.
    std::vector<Param*> odd = {new PCharP("relay_eves", "3", 0, nullptr, 0)};
    PTable u(odd);
    EXPECT_EQ(u.ref(pk::relay_eves), nullptr);
    t.clear();
    u.clear();
}

TEST_F(ParamKeys, HiddenMembersAreFoundByRefNotByFind)
{
    Param* p = table_->ref(pk::dsv_tag_, 20);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(table_->find(pk::dsv_tag_, 20), p);
    p->addFlags(PF_HIDDEN);
    EXPECT_EQ(table_->ref(pk::dsv_tag_, 20), p);
    EXPECT_EQ(table_->find(pk::dsv_tag_, 20), nullptr);
}

}  // namespace
