// Library: usbsrv.
// USB port power cycles.
#pragma once

// Switches back on the USB ports whose power-off period has run out.
void checkPortPowerCycles();
