// The process's parameter table for the DHCP tests: real definitions, side
// effects that do nothing, the files under a temporary appliance root, and
// the values the client writes put back to their defaults before each test.
#pragma once
#include "quiet_effects.h"

#include <string>


// Installs the quiet effects and a fresh root (once per process), and sets
// every parameter the client touches back to its default, committed.
void resetDhcpParams();
// The appliance root of the process ($APPLIANCE_ROOT).
const std::string& dhcpTestRoot();
// Key = value lines of the saved parameter file ("" when absent).
std::string savedParam(const std::string& key);
