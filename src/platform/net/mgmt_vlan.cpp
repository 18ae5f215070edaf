// The management VLAN id, read from the IP-VLAN parameters.
#include "mgmt_vlan.h"
#include "param_access.h"

namespace {
constexpr int kVlanRows = 21;
}

int mgmtVlanId()
{
    if (!paramOn("ipvlan_mgmt"))
        return -1;
    long idx = paramInt("ipvlan_mgmt_idx", 0, 0);
    if (idx < 1 || idx > kVlanRows)
        return -1;
    const int i = int(idx);
    if (!paramExists("ipvlan_on_", i) || !paramExists("ipvlan_id_", i) || !paramOn("ipvlan_on_", i))
        return -1;
    return int(paramInt("ipvlan_id_", i, -1));
}
