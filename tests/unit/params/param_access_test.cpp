#include "fixture.h"
#include "param_access.h"
#include "paramdefs.h"
#include <gtest/gtest.h>

namespace {

// The global table, filled with the fixture for one test.
class ParamAccess : public ::testing::Test {
protected:
    void SetUp() override { paramTable().install(fixtureParams()); }
    void TearDown() override { paramTable().clear(); }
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

}  // namespace
