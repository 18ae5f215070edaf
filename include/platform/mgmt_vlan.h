// Library: platform.
// The management VLAN: the VLAN the appliance's own client sockets use.
#pragma once

// The `ipvlan_id_` of the row `ipvlan_mgmt_idx` when `ipvlan_mgmt` is on,
// the index lies in 1..21 and that row exists and is on; otherwise -1.
int mgmtVlanId();
