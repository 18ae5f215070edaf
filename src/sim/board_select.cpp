// The board choice: on the simulated board its GPIO devices, link state and
// USB host go into core's seams; on the box the seams keep their defaults.
#include "simboard.h"
#include "gpio_driver.h"
#include "link_state.h"
#include "sim_gpio.h"
#include "usb/sim_usbhost.h"
#include "usbhost.h"

namespace {
SimUsbHost* g_sim;  // written once, by the factory under usbHost()'s once

// The simulated host, whose control socket then serves the tests.
UsbHost* makeSimUsbHost()
{
    g_sim = new SimUsbHost;
    g_sim->startControl();
    // The port power lines (0 = port 1) feed the simulated ports.
    SimGpioBoard::get().setLineHook([](int line, bool on) {
        if (line < 20)
            g_sim->portPower(line + 1, on);
    });
    return g_sim;
}
}  // namespace

void selectBoard()
{
    bool sim = simBoard();
    setGpioOpener(sim ? openSimGpioDriver : nullptr);
    setButtonFifos(sim);
    setLinkStateSource(sim ? simLinkState : nullptr);
    setUsbHostFactory(sim ? makeSimUsbHost : nullptr);
}

SimUsbHost* simUsbHost()
{
    usbHost();
    return g_sim;
}
