// Library: platform.
// The PHY registers behind an interface (clause-22 MII registers).
//
// Every PHY register request the process makes passes through one
// PhyAccess. On the box it is SIOCGMIIREG/SIOCSMIIREG on the interface;
// with the simulated board (chosen at start-up by the board layer) it is a
// register model in src/sim/. Tests install their own register map.
#pragma once
#include <cstdint>

class IFace;

class PhyAccess {
public:
    virtual ~PhyAccess() = default;
    // Register reg of PHY address phy behind the interface's device. False
    // when the register cannot be read or written.
    virtual bool read(IFace& iface, int phy, int reg, uint16_t& value) = 0;
    virtual bool write(IFace& iface, int phy, int reg, uint16_t value) = 0;
};

// The PHY requests of the kernel (the default).
PhyAccess& kernelPhyAccess();
// The PhyAccess in use. setPhyAccess(nullptr) returns to the kernel's.
// Set once at start-up (or by a test) before any interface request.
PhyAccess& phyAccess();
void setPhyAccess(PhyAccess* access);
