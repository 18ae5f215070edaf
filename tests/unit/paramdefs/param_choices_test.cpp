#include "param_access.h"
#include "param_choices.h"
#include "paramdefs.h"
#include "table_fixture.h"
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The keys of an enum's rows, as a list.
template <class E>
std::vector<std::string> keysOf()
{
    return {std::begin(ChoiceRows<E>::keys), std::end(ChoiceRows<E>::keys)};
}

// Each enum names the rows of its parameter's list, in the list's order:
// a row added, removed or renamed in the list shows here.
TEST(ParamChoices, EnumsFollowTheirLists)
{
    const struct {
        const char* key;  // a parameter (a family's first member) using the list
        std::vector<std::string> keys;
    } cases[] = {
        {"wifi_mode", keysOf<WifiMode>()},
        {"relay_ctrl", keysOf<RelayMode>()},
        {"smtp_secure", keysOf<SmtpSecurity>()},
        {"auth_typ", keysOf<EapMethod>()},
        {"protection_test", keysOf<ProtectionTest>()},
        {"dsv_ppwr_1", keysOf<PortPower>()},
    };
    FreshTable t;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        P3List* list = dynamic_cast<P3List*>(t.get(c.key));
        ASSERT_NE(list, nullptr);
        std::vector<std::string> rows;
        for (int i = 0; i < list->count(); ++i)
            rows.push_back(list->rows()[i].key);
        EXPECT_EQ(rows, c.keys);
    }
}

// The process's table, from the definitions, for one test.
class ParamChoice : public ::testing::Test {
protected:
    void SetUp() override
    {
        paramTable().clear();
        paramTable().install(createParams());
    }
    void TearDown() override { paramTable().clear(); }
};

// The choice follows the value set, per family member; a member outside
// the family is no choice, as its empty text is no key.
TEST_F(ParamChoice, FollowsTheValue)
{
    EXPECT_EQ(paramChoice<WifiMode>(pk::wifi_mode), WifiMode::sap) << "default";
    ASSERT_TRUE(paramSet(pk::wifi_mode, "infra"));
    EXPECT_EQ(paramChoice<WifiMode>(pk::wifi_mode), WifiMode::infra);

    ASSERT_TRUE(paramSet(pk::dsv_ppwr_, 2, "off"));
    EXPECT_EQ(paramChoice<PortPower>(pk::dsv_ppwr_, 1), PortPower::on);
    EXPECT_EQ(paramChoice<PortPower>(pk::dsv_ppwr_, 2), PortPower::off);
    EXPECT_EQ(paramChoice<PortPower>(pk::dsv_ppwr_, 21), kNoChoice<PortPower>);
    EXPECT_NE(paramChoice<PortPower>(pk::dsv_ppwr_, 21), PortPower::on);

    EXPECT_EQ(paramChoice<SmtpSecurity>(pk::smtp_secure), SmtpSecurity::tls) << "default";
    ASSERT_TRUE(paramSet(pk::smtp_secure, "---"));
    EXPECT_EQ(paramChoice<SmtpSecurity>(pk::smtp_secure), SmtpSecurity::none);
}

}  // namespace
