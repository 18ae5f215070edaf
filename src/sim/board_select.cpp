// The board choice: on the simulated board its GPIO devices, PHY registers,
// VLAN devices, USB host and system clock go into core's seams; on the box the seams keep their defaults.
#include "simboard.h"
#include "gpio_driver.h"
#include "phy_access.h"
#include "sim_clock.h"
#include "sim_gpio.h"
#include "sim_net.h"
#include "usb/sim_usbhost.h"
#include "system_clock.h"
#include "usbhost.h"
#include "vlan_ops.h"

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
    setPhyAccess(sim ? &simPhyAccess() : nullptr);
    setVlanOps(sim ? &simVlanOps() : nullptr);
    setUsbHostFactory(sim ? makeSimUsbHost : nullptr);
    setSystemClock(sim ? &simSystemClock() : nullptr);
}

SimUsbHost* simUsbHost()
{
    usbHost();
    return g_sim;
}
