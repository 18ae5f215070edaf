// Picks the process's USB host once: the simulated one on the simulated
// board, whose control socket then serves the tests, else the kernel's.
#include "sim_usbhost.h"
#include "sim_gpio.h"
#include "simboard.h"
#include <mutex>

namespace {
std::once_flag g_once;
UsbHost* g_host;
SimUsbHost* g_sim;

void choose()
{
    if (simBoard()) {
        g_sim = new SimUsbHost;
        g_sim->startControl();
        g_host = g_sim;
        // The port power lines (0 = port 1) feed the simulated ports.
        SimGpioBoard::get().setLineHook([](int line, bool on) {
            if (line < 20)
                g_sim->portPower(line + 1, on);
        });
    } else {
        g_host = makeLinuxUsbHost().release();
    }
}
}  // namespace

UsbHost& usbHost()
{
    std::call_once(g_once, choose);
    return *g_host;
}

SimUsbHost* simUsbHost()
{
    usbHost();
    return g_sim;
}
