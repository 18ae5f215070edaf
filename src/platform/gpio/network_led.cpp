// The network LED follows the active interface's state.
#include "network_led.h"
#include "gpio.h"

void refreshNetworkLed()
{
    gpio.showWlanLed();
}
