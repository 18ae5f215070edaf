// Library: usbsrv.
// USB port power cycles.
#pragma once
#include <cstdint>

// Switches back on the USB ports whose power-off period has run out.
// Returns the tick at which the next of the others runs out (0: none).
int64_t checkPortPowerCycles();
