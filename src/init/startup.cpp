// The start-up sequence: configuration, log, certificate directories, the
// SD card and GPIO tasks, the link, the banner, the server certificate,
// translations, the address, then the service tasks in their order. The
// numbers are the steps' places in that order.
#include "startup.h"
#include "access_filter.h"
#include "arp_ping.h"
#include "board_control.h"
#include "bootp.h"
#include "catalogue.h"
#include "cert.h"
#include "gpio.h"
#include "gpio_task.h"
#include "httpd.h"
#include "iface.h"
#include "ip_addr.h"
#include "key_expiry.h"
#include "lazy_hup_watcher.h"
#include "mdns_start.h"
#include "moni.h"
#include "net_setup.h"
#include "notify_task.h"
#include "ntp.h"
#include "param_access.h"
#include "param_effects.h"
#include "paramdefs.h"
#include "product.h"
#include "product_custom.h"
#include "product_features.h"
#include "relay_event.h"
#include "server.h"
#include "service_ports.h"
#include "signals.h"
#include "snmp_agent.h"
#include "sdcard.h"
#include "sim_supplicant.h"
#include "sdslot.h"
#include "simboard.h"
#include "slp.h"
#include "startup_steps.h"
#include "supervisor.h"
#include "syslog_ng.h"
#include "ticks.h"
#include "tls.h"
#include "usbsrv_status.h"
#include "version.h"
#include "webdav.h"
#include "webdav_backup.h"
#include "wifi.h"
#include "wps_start.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {
constexpr int kPowerOffModel = 294;
// A cold start's wait for the card's restore.
constexpr int64_t kCardRestoreTicks = 100;

void setDefault(int& port, int value)
{
    if (port == -1)
        port = value;
}

void printBanner()
{
    std::string ip = paramText("ip_addr");
    const int wifi = paramOn("wifi") ? 1 : 0;
    const int pfxlen = int(paramInt("ip_pfxlen"));
    std::printf("\r\n#\r\n##\r\n#### %s %s alive on %s ip:%s/%d  wifi:%d HTTP:%d HTTPS:%d IPP:%d alive:%d:%d "
                "crash(es):%d(%d) pid:%d ####\r\n##\r\n#\r\n",
                product_params.default_name, "jvd", pif->name, ip.c_str(), pfxlen, wifi, _httpp, _httpsp, _ippp,
                int(paramInt("life")), KickOff, shutdownOk ? 0 : 1, crashes, int(getpid()));
    if (moniEnabled(MONI_STA))
        mprintf(MONI_STA, __FILE__, __LINE__,
                "System status: device %s (IP address %s/%d, SW:%d,%d) wifi:%d is up and running. "
                "Restarts: %d (warm = %d, crashed/s:%d/%d).",
                product_params.default_name, ip.c_str(), pfxlen, NqzpSystemParams::subrelease(),
                int(NqzpSystemParams::nqzthreads_version), wifi, int(paramInt("life")), KickOff,
                shutdownOk ? 0 : 1, crashes);
}

// The notification task's start: the SD card's state is posted again, on
// a model with a card slot.
void announceSdCard()
{
    if (swFeatures() & FEAT_SDCARD)
        SND::reannounce();
}

template <class T>
void startTask(T* task, int stack)
{
    if (task->start(stack) < 0)
        delete task;
}
}  // namespace

bool startUp(int64_t* reference)
{
    // The product identity comes before the parameters it shapes.
    if (!readProductParams())
        std::printf("no product identity\n");
    if (simBoard())
        startBoardControl();
    // 1. The parameter file, with the product applied.
    loadParameterFile(paramTable(), product_params);
    // The time zone, before the first monitoring line: every record carries
    // the same local time.
    applyStartTimeZone();
    // 2. The monitoring log.
    const bool moniReady = monilog.init();
    if (!moniReady)
        std::printf("*** ERROR can not open/create monitoring file?! ***\n");
    // 3. The old root-certificate link moves into "802.1x".
    moveRootCertLink();
    // 4. Kernel write-back.
    writeKernelWriteback();
    // 5. The SD card task, when the model has a card slot and "autoSync" is
    // on. Only a cold start restores from the card: it gets a second to do
    // so before the first save (a later restore saves itself).
    if (startSdCard() && KickOff == 0 && !waitSdFirstScan(kCardRestoreTicks) &&
        moniEnabled(MONI_ERR))
        mprintf(MONI_ERR, __FILE__, __LINE__,
                "SD card: no first scan within 1 s, start-up goes on.");
    // 6. Restart counters, the first commit and save.
    commitLoadedParameters(paramTable(), countRestart);
    // 7. GPIO; its link wait asks the Ethernet interface, named first.
    eth0.name = ethFace;
    if (eth0.fd < 0)
        eth0.openSocket();
    if (gpio.open()) {
        GPioTask* buttons = new GPioTask;
        buttons->startWps = startWlanWps;
        startTask(buttons, 0x8000);
    }
    // 8. Ethernet up.
    eth0.bringUp();
    // 9. The start record.
    if (moniReady)
        MoniLog::sysRecord(0);
    // 10. The link wait; a stop request meanwhile goes straight to the end.
    StartWaits waits;
    if (waitForLink(waits, productHasWifi(product_params), product_params.hw_project == kPowerOffModel) ==
        WaitEnd::Stopped)
        return false;
    // 11.
    installStopHandlers();
    // 12.
    pif = &eth0;
    // 13. Wi-Fi and 802.1X.
    if (productHasWifi(product_params) || paramText("auth_typ") != "---") {
        if (paramOn("wifi")) {
            wlan.name = wifFace;
            if (wlan.fd < 0)
                wlan.openSocket();
            pif = &wlan;
        }
        // The simulated board has no radio: its supplicant runs in place of
        // the child for a Wi-Fi product (wired 802.1X runs the program).
        if (simBoard())
            WpaSupplicant::runInPlace = runSimSupplicant;
        const bool hw = productHasWifi(product_params);
        // The soft AP's passphrase is drawn once per device.
        if (hw)
            ensureSoftApPassphrase();
        g_wifiStatus = wifiLinkStatus;  // the start page's link text
        startWpaSupplicant(hw, hw ? wifFace : ethFace);
        startTask(new WiFi(hw), 0x8000);
    }
    // 14. Default ports.
    setDefault(_httpp, 80);
    setDefault(_httpsp, 443);
    setDefault(_ippp, 631);
    setDefault(_snmpp, 161);
    // 15.
    printBanner();
    // 16. Certificate directories; an imported key without its certificate goes.
    makeCertDirs();
    if (importedKeyOrphaned())
        certDelete(1);
    // 17. A server key and certificate exist, or their generation is on its way.
    tlsBootInit();
    // 18. Translations.
    bindCatalogue();
    // 19. Addresses, routes, IPv6, access filter and VLANs on pif; the
    // address by ping and the filter are steps of the set-up.
    networkSetupHooks().startPingAssignment = [](IFace* iface) { startTask(new ArpPing(iface), 0x8000); };
    networkSetupHooks().applyAccessFilter = [] { applyIpFilter(); };
    setupNetwork(pif);
    // 20. Syslog: the forwarder, when configured; a later commit starts it
    // again through the same starter.
    setSysLogNgStarter(startSysLogNg);
    defaultParamEffects().startSysLogNg(true);
    // 21. The web server with the product's pages.
    startTask(new Httpd(_httpp, _httpsp, _ippp, pif, makeProductPageLogic), 0x8000);
    // 22. The time task.
    startTask(new NTP(pif), 0x8000);
    // 23. DHCP once the interface runs.
    if (paramOn("ip_dhcp")) {
        if (waitForIfaceRunning(waits, pif->name) == WaitEnd::Stopped)
            return false;
        startTask(new Bootp(pif), 0x8000);
    }
    // 24. SLP; 25. mDNS/DNS-SD when switched on.
    startTask(new SLP(pif), 0x8000);
    if (paramOn("bonjour"))
        startMdnsResponder();
    // 26. The USB device server; it starts the hot-plug watcher.
    startTask(new UsbSrvd, 0x8000);
    // 27. The SNMP agent; whether traps have a target goes to step 28.
    uint8_t trapTargets = 0;
    startSnmpAgent(&trapTargets);
    // 28. The notification task on a mail model, its traps through the
    // agent library; the mails list the USB server's devices and its start
    // re-announces the SD card.
    Notify::usbDevices = usbDevicesForMail;
    if (swFeatures() & FEAT_MAIL) {
        Notify::setTrapSender(snmpTrapSender());
        Notify::announceSd = announceSdCard;
        startTask(new Notify(trapTargets != 0), 0x8000);
    }
    // 29. The reload watcher; it expires the USB server's access keys.
    LazyHUPwatcher* watcher = new LazyHUPwatcher;
    watcher->keyExpiry = expireKeys;
    watcher->backupCheck = dailyWebDavBackup;
    watcher->mdnsRunning = mdnsResponderRunning;
    watcher->startMdns = startMdnsResponder;
    startTask(watcher, 0x8000);
    // 30.
    relayEvent(RELAY_RESTART);
    // 31. The reference of the loop's periodic duties.
    *reference = getTicks();
    // 32. The address announced.
    IpAddr addr(paramText("ip_addr").c_str());
    if (addr.isSet() && !addr.isV6())
        sendGratuitousArp(pif, &addr);
    // 33. WebDAV uploads and the backup: finished log files and backup
    // requests reach the upload tasks from now on.
    setWebDavMoniStarter(startWebDavMoni);
    setWebDavBackupStarter(startWebDavBackup);
    WebDav::incas = 0;
    if (paramOn("wdav_bupauto"))
        startWebDavBackup();
    // 34. The usbfs memory limit by the free RAM.
    writeUsbfsLimit();
    // Whole-process tests wait for this line on the simulated board.
    if (simBoard())
        std::printf("start-up complete\n");
    return true;
}
