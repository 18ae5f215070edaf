// STAND-IN until the GPIO device exists: there is no LED to refresh.
// Replaced in place by the GPIO device's network-LED refresh.
#include "network_led.h"

void refreshNetworkLed() {}
