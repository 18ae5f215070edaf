#include "startup.h"
#include "gpio.h"
#include "gpio_task.h"
#include "iface.h"
#include "key_expiry.h"
#include "lazy_hup_watcher.h"
#include "moni.h"
#include "param_access.h"
#include "paramdefs.h"
#include "product.h"
#include "signals.h"
#include "supervisor.h"
#include "ticks.h"
#include "tls.h"
#include "usb_hotplug.h"
#include "version.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {
int g_httpPort = -1, g_httpsPort = -1, g_ippPort = -1, g_snmpPort = -1;

void setDefault(int& port, int value)
{
    if (port == -1)
        port = value;
}

void printBanner()
{
    std::string ip = paramText("ip_addr");
    std::printf("\r\n#\r\n##\r\n#### %s %s alive on %s ip:%s/%d  wifi:%d HTTP:%d HTTPS:%d IPP:%d alive:%d:%d "
                "crash(es):%d(%d) pid:%d ####\r\n##\r\n#\r\n",
                product_params.default_name, "jvd", "eth0", ip.c_str(), int(paramInt("ip_pfxlen")),
                paramOn("wifi") ? 1 : 0, g_httpPort, g_httpsPort, g_ippPort, int(paramInt("life")), KickOff,
                shutdownOk ? 0 : 1, crashes, int(getpid()));
    if (moniEnabled(MONI_STA))
        mprintf(MONI_STA, __FILE__, __LINE__,
                "System status: device %s (IP address %s/%d, SW:%d,%d) wifi:%d is up and running. "
                "Restarts: %d (warm = %d, crashed/s:%d/%d).",
                product_params.default_name, ip.c_str(), int(paramInt("ip_pfxlen")),
                NqzpSystemParams::subrelease(), int(NqzpSystemParams::nqzthreads_version),
                paramOn("wifi") ? 1 : 0, int(paramInt("life")), KickOff, shutdownOk ? 0 : 1, crashes);
}
}  // namespace

int64_t startUp()
{
    // The parameter table is loaded and the product applied first; the
    // product identity comes before it.
    if (!readProductParams())
        std::printf("no product identity\n");
    loadParameters();
    if (!monilog.init())
        std::printf("*** ERROR can not open/create monitoring file?! ***\n");
    // Then: the old root-certificate link, kernel write-back, the SD card
    // task, the restart counters.

    // The GPIO task's link wait asks the Ethernet interface.
    eth0.name = ethFace;
    if (eth0.fd < 0)
        eth0.openSocket();
    if (gpio.open()) {
        GPioTask* gt = new GPioTask;
        if (gt->start(0x8000) < 0)
            delete gt;
    }

    // Ethernet up and the link wait come here.
    installStopHandlers();
    // Wi-Fi and 802.1X.

    setDefault(g_httpPort, 80);
    setDefault(g_httpsPort, 443);
    setDefault(g_ippPort, 631);
    setDefault(g_snmpPort, 161);
    printBanner();

    // A device key pair exists, or its generation is on its way.
    tlsBootInit();
    // Translations, addresses, syslog, then the
    // service tasks in their order: HTTP, NTP, DHCP, SLP, mDNS, the USB
    // server, SNMP, notifications.
    // STAND-IN until the USB server task exists: the hot-plug watcher that
    // it starts runs by itself.
    startUsbHotplug();
    LazyHUPwatcher* watcher = new LazyHUPwatcher;
    watcher->keyExpiry = expireKeys;
    if (watcher->start(0x8000) < 0)
        delete watcher;
    int64_t reference = getTicks();
    // Gratuitous ARP, WebDAV backup, usbfs memory limit.
    return reference;
}
