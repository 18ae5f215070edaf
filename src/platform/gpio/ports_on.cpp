// Port power from the per-port power parameters, in groups so that the
// ports do not all draw their inrush current at once.
#include "applog.h"
#include "gpio.h"
#include "param_access.h"
#include "product.h"
#include "task.h"

#include <cstdio>
#include <string>

namespace {
int groupCount(int ports)
{
    switch (product_params.hw_project) {
    case 294:
    case 1000:
        return 4;
    case 295:
        return 5;
    default:
        return ports;
    }
}
}  // namespace

bool portsOn()
{
    Task* t = Task::current();
    if (!t) {
        LOGF_ERROR("gpio", kLogConsole, "%s ERROR no Task context?! STOP", "portsOn");
        return false;
    }
    int ports = int(product_params.usb_ports_phy);
    int groups = groupCount(ports);
    for (int k = 0; k < groups; ++k) {
        for (int p = k; p < ports; p += groups) {
            std::string v = paramText(pk::dsv_ppwr_, p + 1);
            gpio.switchPort(p, v == "on");
            if (v == "fail")
                gpio.setPortLed(p, 2, 2);
        }
        t->wait(50);
    }
    return true;
}
