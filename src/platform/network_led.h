// Library: platform.
// The network LED shows the state of the active interface.
#pragma once

// Shows the current network state on the LED (after an address change).
void refreshNetworkLed();
