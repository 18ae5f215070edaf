// STAND-IN until the USB port power control exists: no port is ever
// switched off, so nothing comes due. Replaced in place by the port power
// control.
#include "port_power.h"

void checkPortPowerCycles() {}
