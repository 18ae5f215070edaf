// The management VLAN: the row the appliance's own client sockets use.
#include "mgmt_vlan.h"
#include "param_access.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {
struct MgmtCase {
    const char* name;
    const char* mgmt;
    const char* idx;
    const char* rowOn;
    const char* rowId;
    int expected;
};

void PrintTo(const MgmtCase& c, std::ostream* os) { *os << c.name; }

class MgmtVlan : public ::testing::TestWithParam<MgmtCase> {};

TEST_P(MgmtVlan, Id)
{
    const MgmtCase& mc = GetParam();
    paramSet(pk::ipvlan_mgmt, mc.mgmt);
    paramSet(pk::ipvlan_mgmt_idx, mc.idx);
    const int row = std::atoi(mc.idx);
    if (mc.rowOn)
        paramSet(pk::ipvlan_on_, row, mc.rowOn);
    if (mc.rowId)
        paramSet(pk::ipvlan_id_, row, mc.rowId);
    EXPECT_EQ(mgmtVlanId(), mc.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, MgmtVlan,
                         ::testing::Values(MgmtCase{"On", "on", "5", "on", "42", 42},
                                           MgmtCase{"FirstRow", "on", "1", "on", "101", 101},
                                           MgmtCase{"MgmtOff", "off", "5", "on", "42", -1},
                                           MgmtCase{"IndexZero", "on", "0", "on", "42", -1},
                                           MgmtCase{"Index22", "on", "22", "on", "42", -1},
                                           MgmtCase{"Index21", "on", "21", "on", "7", 7},
                                           MgmtCase{"RowOff", "on", "5", "off", "42", -1}),
                         [](const auto& i) { return std::string(i.param.name); });
}  // namespace
