#include "moni.h"
#include "param_access.h"
#include <gtest/gtest.h>

namespace {

struct SwitchCase {
    const char* monitoring;
    const char* moniflags;
    unsigned category;
    bool logged;
};

class MoniLogSwitch : public ::testing::TestWithParam<SwitchCase> {
protected:
    void TearDown() override
    {
        paramSet(pk::monitoring, "");
        paramSet(pk::moniflags, "");
    }
};

TEST_P(MoniLogSwitch, CallSiteTest)
{
    paramSet(pk::monitoring, GetParam().monitoring);
    paramSet(pk::moniflags, GetParam().moniflags);
    EXPECT_EQ(moniEnabled(GetParam().category), GetParam().logged);
}

INSTANTIATE_TEST_SUITE_P(Cases, MoniLogSwitch,
                         ::testing::Values(SwitchCase{"on", "31", MONI_ACC, true},
                                           SwitchCase{"on", "2", MONI_STA, true},
                                           SwitchCase{"on", "2", MONI_ERR, false},
                                           SwitchCase{"off", "31", MONI_ERR, false},
                                           SwitchCase{"on", "0", MONI_ERR, false},
                                           SwitchCase{"on", "17", MONI_ACC, true}));

}  // namespace
