// Picks the process's USB host once: the simulated one on the simulated
// board, whose control socket then serves the tests, else the kernel's.
#include "sim_usbhost.h"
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
