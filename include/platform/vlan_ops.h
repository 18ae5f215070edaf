// Library: platform.
// 802.1Q VLAN devices of an interface.
//
// Creating and deleting the VLAN devices "<base>.<id>" passes through one
// VlanOps. On the box it is SIOCSIFVLAN; with the simulated board (chosen
// at start-up by the board layer) a device of that name stands in for it.
#pragma once

class VlanOps {
public:
    virtual ~VlanOps() = default;
    // Creates the VLAN device of id on base ("<base>.<id>"). False on failure.
    virtual bool add(const char* base, int id) = 0;
    // Deletes the VLAN device by name. False on failure.
    virtual bool remove(const char* device) = 0;
};

// SIOCSIFVLAN of the kernel (the default): prints perror on failure.
VlanOps& kernelVlanOps();
// The VlanOps in use. setVlanOps(nullptr) returns to the kernel's. Set
// once at start-up (or by a test) before any interface request.
VlanOps& vlanOps();
void setVlanOps(VlanOps* ops);
