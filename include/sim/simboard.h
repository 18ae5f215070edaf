// Library: sim.
// The board choice and the simulated board switch.
//
// APPLIANCE_SIM=1 replaces the board's hardware (GPIO driver, USB host,
// mounter, PHY registers, VLAN devices, system clock) by the simulations in src/sim/. Their state and
// control files live under $APPLIANCE_ROOT/sim/. Core never asks which
// board it runs on: selectBoard() installs the chosen board into core's
// seams (gpio_driver.h, phy_access.h, vlan_ops.h, usbhost.h, system_clock.h).
#pragma once
#include <string>

// True when APPLIANCE_SIM is "1" (read once, on first use).
bool simBoard();

// Installs the board simBoard() chose into core's seams: the simulated
// GPIO devices, PHY registers, VLAN devices, USB host and system clock, or the kernel's
// (the seams' defaults). Init calls it once before any task starts; a harness calls it
// before it starts the tasks it drives.
void selectBoard();

// Path of a file of the simulated board: sysPath("/sim/" + name).
std::string simPath(const char* name);

// Tests only: read APPLIANCE_SIM again and install that board.
void reloadSimBoard();
