// The runtime a harness's services need, made the one way for every
// harness before it runs their records (service_record.h): the product
// identity, the GPIO device (whose counter becomes the tick clock), the
// parameters, the interface's name and the logs. Each harness says which
// parts it needs; the order is the start-up's.
#pragma once
#include "gpio.h"
#include "iface.h"
#include "moni.h"
#include "paramdefs.h"
#include "paths.h"
#include "product.h"
#include "simboard.h"
#include "ticks.h"
#include "tls.h"

#include <sys/stat.h>

#include <cstdio>

struct HarnessRuntime {
    bool board = false;      // the simulated board into core's seams first
    bool gpio = true;        // the GPIO device opened and probed
    bool ethName = true;     // eth0 named "eth0"
    bool ethSocket = false;  // and its ioctl socket open
    bool varDir = false;     // "/var" made
    bool moniLog = true;     // the monitoring log ready
    bool tls = false;        // the server key and certificate
};

inline void startHarnessRuntime(const HarnessRuntime& need)
{
    if (need.board)
        selectBoard();
    if (!readProductParams())
        std::printf("no product identity\n");
    if (need.gpio) {
        if (gpio.open())
            gpio.probe();
        // The first reading picks the clock for good: after the open it is
        // the simulated driver's counter.
        getTicks();
        gpio.ready = true;
    }
    loadParameters();
    if (need.ethName)
        eth0.name = ethFace;
    if (need.ethSocket && eth0.fd < 0)
        eth0.openSocket();
    if (need.varDir)
        mkdir(sysPath("/var").c_str(), 0755);
    if (need.moniLog)
        monilog.init();
    if (need.tls)
        tlsBootInit();
}
