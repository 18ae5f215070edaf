// Library: sim.
// The simulated board's network hardware (APPLIANCE_SIM=1).
//
// PHY registers: register 17 carries the real-time link bit 0x400 while the
// namespace's interface is up with carrier (ETHTOOL_GLINK), for any
// PHY address; registers 0, 9 and 10 describe a 1000 Mbit/s full-duplex
// link. Lines "phy reg value" (numbers in C notation) in simPath("phy")
// override single registers; every write is recorded.
//
// VLAN devices: a macvlan device in bridge mode named "<base>.<id>" on the
// base interface, made and deleted with rtnetlink. Frames stay untagged.
#pragma once
#include <cstdint>
#include <vector>

class PhyAccess;
class VlanOps;

struct SimPhyWrite {
    int phy, reg;
    uint16_t value;
};

PhyAccess& simPhyAccess();
VlanOps& simVlanOps();
// The writes the simulated PHY received, oldest first; clearSimPhyWrites
// forgets them.
std::vector<SimPhyWrite> simPhyWrites();
void clearSimPhyWrites();
