#include "fixture.h"
#include "param_access.h"
#include "paramdefs.h"
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// The global table, filled with the fixture for one test; afterwards it
// holds the definitions again, as the process's table does (other suites
// in this binary read and set it).
class ParamAccess : public ::testing::Test {
protected:
    void SetUp() override { paramTable().install(fixtureParams()); }
    void TearDown() override
    {
        paramTable().clear();
        // Like the process's own objects, these outlive the table that
        // holds them (the next test installs its fixture over them).
        static std::vector<Param*>* kept = new std::vector<Param*>;
        std::vector<Param*> defs = createParams();
        kept->insert(kept->end(), defs.begin(), defs.end());
        paramTable().install(std::move(defs));
    }
};

TEST_F(ParamAccess, ReadsTheTable)
{
    EXPECT_TRUE(paramOn(pk::snmpv1));
    EXPECT_FALSE(paramOn(pk::monitoring));
    EXPECT_EQ(paramInt(pk::dsv_port), 9200);
    EXPECT_EQ(paramInt(pk::language, -1), -1) << "not numeric";
    EXPECT_EQ(paramText(pk::dsv_accctrl_, 2), "---");
    EXPECT_EQ(paramText(pk::mailsub), "%p %N: %E");
    EXPECT_TRUE(paramExists(pk::dsv_accctrl_, 3));
    EXPECT_FALSE(paramExists(pk::dsv_accctrl_, 4));
}

TEST_F(ParamAccess, SetsThroughTheChecks)
{
    EXPECT_TRUE(paramSet(pk::dsv_port, "9300"));
    EXPECT_EQ(paramInt(pk::dsv_port), 9300);
    EXPECT_TRUE(paramTable().find(pk::dsv_port)->isChanged()) << "no commit";
    EXPECT_FALSE(paramSet(pk::dsv_port, "0"));
    EXPECT_FALSE(paramSet(pk::monitoring, "ON"));
    EXPECT_TRUE(paramSet(pk::dsv_accctrl_, 1, "key"));
    EXPECT_EQ(paramText(pk::dsv_accctrl_, 1), "key");
}

// Hiding concerns lists, SNMP and the file: the code that owns a hidden
// parameter still reads and sets it.
TEST_F(ParamAccess, HiddenIsUnlistedButKeepsItsValue)
{
    paramTable().ref(pk::dsv_port)->addFlags(PF_HIDDEN);
    EXPECT_FALSE(paramExists(pk::dsv_port));
    EXPECT_TRUE(paramSet(pk::dsv_port, "9300"));
    EXPECT_EQ(paramInt(pk::dsv_port, -1), 9300);
}

// The text a page reads is the text the parameter file holds, for every
// class, with defaults and with values set.
TEST_F(ParamAccess, TextIsWhatTheFileHolds)
{
    ASSERT_TRUE(paramSet(pk::dsv_port, "9301"));
    ASSERT_TRUE(paramSet(pk::dsv_accctrl_, 1, "key"));
    ASSERT_TRUE(paramSet(pk::mailsub, "%p changed"));
    ASSERT_TRUE(paramSet(pk::snmpv1, "off"));
    ASSERT_TRUE(paramSet(pk::hw_filter_, 1, "00:1a:2b:3c:4d:5e"));
    ASSERT_TRUE(paramSet(pk::ip_router, "198.18.0.1"));
    ASSERT_TRUE(paramSet(pk::ipv6_addr, "2001:db8::7"));
    int n = 0;
    Param* const* items = paramTable().items(&n);
    ASSERT_GT(n, 0);
    for (int i = 0; i < n; ++i) {
        char* data = nullptr;
        size_t size = 0;
        FILE* m = open_memstream(&data, &size);
        ASSERT_NE(m, nullptr);
        items[i]->print(m);
        std::fclose(m);
        const std::string printed(data, size);
        std::free(data);
        EXPECT_EQ(paramText(items[i]->name), printed) << items[i]->name;
    }
}

// An address parameter's value is the address its text says, port and
// scope left out, for IPv4 and IPv6 parameters, set and unset.
TEST_F(ParamAccess, AddressIsWhatItsTextSays)
{
    const struct {
        const char* text;  // set into ip_router (v4) or ipv6_addr (v6)
        bool v6;
        bool isSet;
    } cases[] = {
        {"198.18.0.1", false, true}, {"0.0.0.0", false, false}, {"2001:db8::7", true, true},
        {"fe80::1", true, true},     {"::", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(
            paramSet(c.v6 ? static_cast<const ScalarKey&>(pk::ipv6_addr) : pk::ip_router, c.text));
        const IpAddr a = c.v6 ? paramAddr(pk::ipv6_addr) : paramAddr(pk::ip_router);
        EXPECT_EQ(a, IpAddr(c.text));
        EXPECT_EQ(a.isV6(), c.v6);
        EXPECT_EQ(a.isSet(), c.isSet);
        EXPECT_EQ(a.port, 0);
        EXPECT_EQ(a.scopeId, 0u);
    }
}

// A member the table does not hold has no address, as its empty text.
TEST_F(ParamAccess, MissingAddressIsUnset)
{
    EXPECT_EQ(paramAddr(pk::ipvlan_addr_, 1).family, 0) << "not in this table";
    EXPECT_EQ(paramAddr(pk::ipvlan_addr_, 99).family, 0) << "outside the family";
}

}  // namespace
