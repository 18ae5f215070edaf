// The simulated board switch.
//
// APPLIANCE_SIM=1 replaces the board's hardware (GPIO driver, USB host,
// mounter, link state) by the simulations in src/sim/. Their state and
// control files live under $APPLIANCE_ROOT/sim/.
#pragma once
#include <string>

// True when APPLIANCE_SIM is "1" (read once, on first use).
bool simBoard();

// Path of a file of the simulated board: sysPath("/sim/" + name).
std::string simPath(const char* name);

// Tests only: read APPLIANCE_SIM again.
void reloadSimBoard();
