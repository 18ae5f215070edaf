// The start-up sequence: configuration, log, certificate directories, the
// SD card and GPIO tasks, the link, the banner, the server certificate,
// translations, the address, then the service tasks in their order. It is
// one list of records (service_record.h): the process's own steps and the
// records of the service libraries; this file is the only place that
// lists the services.
#include "applog.h"
#include "startup.h"
#include "board_control.h"
#include "boot_confirm.h"
#include "catalogue.h"
#include "cert.h"
#include "gpio.h"
#include "gpio_task.h"
#include "iface.h"
#include "ip_addr.h"
#include "lazy_hup_watcher.h"
#include "moni.h"
#include "net_services.h"
#include "net_setup.h"
#include "notify_task.h"
#include "ntp.h"
#include "notify_services.h"
#include "param_access.h"
#include "paramdefs.h"
#include "product.h"
#include "product_custom.h"
#include "product_features.h"
#include "relay_event.h"
#include "service_ports.h"
#include "service_record.h"
#include "shutdown.h"
#include "signals.h"
#include "snmp_agent.h"
#include "snmp_service.h"
#include "sdcard.h"
#include "sim_supplicant.h"
#include "sdslot.h"
#include "simboard.h"
#include "startup_steps.h"
#include "supervisor.h"
#include "ticks.h"
#include "tls.h"
#include "usbsrv_status.h"
#include "usbsrv_service.h"
#include "version.h"
#include "web_service.h"
#include "wifi_service.h"
#include "wps_start.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {
// A cold start's wait for the card's restore.
constexpr int64_t kCardRestoreTicks = 100;

void setDefault(int& port, int value)
{
    if (port == -1)
        port = value;
}

void printBanner()
{
    std::string ip = paramText(pk::ip_addr);
    const int wifi = paramOn(pk::wifi) ? 1 : 0;
    const int pfxlen = int(paramInt(pk::ip_pfxlen));
    LOGF_INFO("init", kLogConsole | kLogUnlimited,
              "\r\n#\r\n##\r\n#### %s %s alive on %s ip:%s/%d  wifi:%d HTTP:%d HTTPS:%d IPP:%d "
              "alive:%d:%d "
              "crash(es):%d(%d) pid:%d ####\r\n##\r\n#\r",
              product_params.default_name, "jvd", pif->name, ip.c_str(), pfxlen, wifi, _httpp,
              _httpsp, _ippp, int(paramInt(pk::life)), KickOff, shutdownOk ? 0 : 1, crashes,
              int(getpid()));
    if (moniEnabled(MONI_STA))
        LOGF_INFO(
            "init", kLogMoni | MONI_STA | kLogUnlimited,
            "System status: device %s (IP address %s/%d, SW:%d,%d) wifi:%d is up and running. "
            "Restarts: %d (warm = %d, crashed/s:%d/%d).",
            product_params.default_name, ip.c_str(), pfxlen, NqzpSystemParams::subrelease(),
            int(NqzpSystemParams::nqzthreads_version), wifi, int(paramInt(pk::life)), KickOff,
            shutdownOk ? 0 : 1, crashes);
}

// The notification task's start: the SD card's state is posted again, on
// a model with a card slot.
void announceSdCard()
{
    if (swFeatures() & FEAT_SDCARD)
        SND::reannounce();
}
}  // namespace

namespace {
// What the start-up's own steps hand on to the later ones: whether the
// monitoring log is ready (the start record), the waits' view of the
// process, and the reference tick of the supervision loop.
struct StartContext {
    bool moniReady = false;
    StartWaits waits;
    int64_t reference = 0;
};

// A step of the start-up that is the process's own, not a service's: it
// runs with the start context and is not counted among the services.
struct OwnStep : ServiceRecord {
    bool (*step)(StartContext& context) = nullptr;
};
OwnStep makeOwnStep(const char* name, bool (*step)(StartContext&))
{
    OwnStep s;
    s.name = name;
    s.step = step;
    return s;
}

// The steps of the start-up that are the process's own, each before the
// service records in the list's order below.
OwnStep g_identity = makeOwnStep("product identity", [](StartContext&) {
    // The product identity comes before the parameters it shapes.
    if (!readProductParams())
        LOGF_INFO("init", kLogConsole | kLogUnlimited, "no product identity");
    if (simBoard())
        startBoardControl();
    return true;
});
OwnStep g_parameters = makeOwnStep("parameters", [](StartContext&) {
    // The parameter file, with the product applied.
    loadParameterFile(paramTable(), product_params);
    // The time zone, before the first monitoring line: every record carries
    // the same local time.
    applyStartTimeZone();
    return true;
});
OwnStep g_moniLog = makeOwnStep("monitoring log", [](StartContext& context) {
    // The monitoring log.
    context.moniReady = monilog.init();
    if (!context.moniReady)
        LOGF_ERROR("init", kLogConsole | kLogUnlimited,
                   "*** ERROR can not open/create monitoring file?! ***");
    // The old root-certificate link moves into "802.1x".
    moveRootCertLink();
    // Kernel write-back.
    writeKernelWriteback();
    return true;
});
OwnStep g_boardProbe = makeOwnStep("board probe", [](StartContext&) {
    // What the board has (display, LED and line masks), known before the
    // first task starts: every task reads it, the GPIO task only uses it.
    gpio.probeBeforeTasks();
    return true;
});
bool startSdCardStep()
{
    // The SD card task, when the model has a card slot and "autoSync" is
    // on. Only a cold start restores from the card: it gets a second to do
    // so before the first save (a later restore saves itself).
    const bool wanted = (swFeatures() & FEAT_SDCARD) && paramOn(pk::autoSync);
    const bool started = startSdCard();
    if (started && KickOff == 0 && !waitSdFirstScan(kCardRestoreTicks) && moniEnabled(MONI_ERR))
        LOGF_ERROR("init", kLogMoni | MONI_ERR | kLogUnlimited,
                   "SD card: no first scan within 1 s, start-up goes on.");
    return started || !wanted;
}
// Its reload has the task look at the slot again.
ServiceRecord g_sdCard = makeServiceRecord("SD card", startSdCardStep, reloadSdCard);
OwnStep g_counters = makeOwnStep("restart counters", [](StartContext&) {
    // Restart counters, the first commit and save.
    commitLoadedParameters(paramTable(), countRestart);
    // GPIO (the next record); its link wait asks the Ethernet interface,
    // named first.
    eth0.name = ethFace;
    if (eth0.fd < 0)
        eth0.openSocket();
    return true;
});
OwnStep g_link = makeOwnStep("link", [](StartContext& context) {
    // Ethernet up.
    eth0.bringUp();
    // The start record.
    if (context.moniReady)
        MoniLog::sysRecord(0);
    // The link wait; a stop request meanwhile goes straight to the end.
    if (waitForLink(context.waits, productHasWifi(product_params),
                    modelHas(product_params.hw_project, ModelFeature::PowerOffOnLinkLoss)) == WaitEnd::Stopped)
        return false;
    installStopHandlers();
    pif = &eth0;
    // Wi-Fi and 802.1X: the next record.
    return true;
});
OwnStep g_banner = makeOwnStep("banner", [](StartContext&) {
    // Default ports.
    setDefault(_httpp, 80);
    setDefault(_httpsp, 443);
    setDefault(_ippp, 631);
    setDefault(_snmpp, 161);
    printBanner();
    // Certificate directories; an imported key without its certificate goes.
    makeCertDirs();
    if (importedKeyOrphaned())
        certDelete(1);
    // A server key and certificate exist, or their generation is on its way.
    tlsBootInit();
    // Translations.
    bindCatalogue();
    // Addresses, routes, IPv6, access filter and VLANs on pif (the next
    // record); the address by ping and the filter are steps of the set-up.
    return true;
});
OwnStep g_announce = makeOwnStep("announcement", [](StartContext& context) {
    relayEvent(RELAY_RESTART);
    // The reference of the loop's periodic duties.
    context.reference = getTicks();
    // The address announced.
    IpAddr addr = paramAddr(pk::ip_addr);
    if (addr.isSet() && !addr.isV6())
        sendGratuitousArp(pif, &addr);
    // WebDAV uploads and the backup: the next record.
    return true;
});
OwnStep g_usbfs = makeOwnStep("usbfs limit", [](StartContext&) {
    // The usbfs memory limit by the free RAM.
    writeUsbfsLimit();
    return true;
});

// One place in the start-up's order: a service's record (own null), or one
// of the process's own steps (own: the same step). The two makers tell them
// apart by type, so an own step cannot enter the list as a service.
struct StartEntry {
    ServiceRecord* record;
    OwnStep* own;
};
StartEntry stepEntry(OwnStep& s)
{
    return {&s, &s};
}
StartEntry serviceEntry(ServiceRecord& r)
{
    return {&r, nullptr};
}
StartEntry serviceEntry(OwnStep&) = delete;

// The start-up in its order: the process's own steps and the services'
// records.
const std::vector<StartEntry>& startupEntries()
{
    static const std::vector<StartEntry> entries = {
        stepEntry(g_identity),
        stepEntry(g_parameters),
        stepEntry(g_moniLog),
        stepEntry(g_boardProbe),
        serviceEntry(g_sdCard),
        stepEntry(g_counters),
        serviceEntry(gpioTaskService()),
        stepEntry(g_link),
        serviceEntry(wifiService()),
        stepEntry(g_banner),
        serviceEntry(networkSetupService()),
        // A reload from here on reaches each service the start-up has
        // reached. The SD card's task, started before it, looks at its slot
        // every 30 s as well.
        serviceEntry(reloadWatcherService()),
        serviceEntry(syslogService()),
        serviceEntry(webService()),
        serviceEntry(ntpService()),
        serviceEntry(bootpService()),
        serviceEntry(slpService()),
        serviceEntry(mdnsService()),
        serviceEntry(usbsrvService()),
        serviceEntry(snmpService()),
        serviceEntry(notifyService()),
        stepEntry(g_announce),
        serviceEntry(webDavService()),
        stepEntry(g_usbfs),
    };
    return entries;
}

// The same records as the list the reload watcher and the orderly end run.
const ServiceList& startupList()
{
    static const ServiceList list = [] {
        ServiceList l;
        for (const StartEntry& e : startupEntries())
            l.push_back(e.record);
        return l;
    }();
    return list;
}

// The services without which the box is of no use: the GPIO task (the USB
// ports are powered through it), the web listener and the USB server. One
// of them not started ends the process after a pause, in order, so that
// the start scripts start it again.
bool essential(const ServiceRecord* r)
{
    return r == &gpioTaskService() || r == &webService() || r == &usbsrvService();
}
constexpr int64_t kRestartPauseTicks = 1000;

// What the records need from each other and from the board.
void fillRecords(const ServiceList& list)
{
    // The WPS button starts Wi-Fi Protected Setup.
    gpioTaskService().startWps = startWlanWps;
    // The simulated board has no radio: its supplicant runs in place of the
    // child for a Wi-Fi product (wired 802.1X runs the program).
    if (simBoard())
        wifiService().supplicantInPlace = runSimSupplicant;
    networkSetupService().startPingAssignment = startPingAssignment;
    networkSetupService().applyAccessFilter = applyAccessFilter;
    networkSetupService().removeAccessFilter = removeAccessFilter;
    // The product's pages.
    webService().pageLogic = makeProductPageLogic;
    // The notification task's traps go through the agent library when its
    // configuration has a target; the mails list the USB server's devices
    // and its start re-announces the SD card.
    notifyService().usbDevices = usbDevicesForMail;
    notifyService().trapSender = snmpTrapSender;
    notifyService().trapTargets = snmpTrapTargets;
    notifyService().announceSd = announceSdCard;
    // The reload watcher runs the services' reload parts and daily duties,
    // the shutdown their steps before the tasks are told to stop.
    reloadWatcherService().services = &list;
    ShutDown::services = &list;
}
}  // namespace

bool startUp(int64_t* reference, int64_t* restartAt)
{
    const ServiceList& list = startupList();
    fillRecords(list);
    // A listener that is ready confirms the boot only once the start-up
    // has seen every essential service run.
    holdBootConfirm();
    StartContext context;
    int started = 0;
    int failed = 0;
    std::string names;
    std::string essentials;
    for (const StartEntry& e : startupEntries()) {
        // The process's own steps are no services: they are not counted in
        // the start-up's line, and one that fails ends the start-up.
        if (e.own) {
            if (!e.own->step(context))
                return false;
            continue;
        }
        ServiceRecord* r = e.record;
        const bool ok = startService(*r);
        // A record without a start function runs nothing; it counts as
        // started for its stop steps only.
        if (!r->start)
            continue;
        // A stop request during one of the waits: straight to the end.
        if (!ok && shutDowns.load() > 0)
            return false;
        if (ok) {
            ++started;
            continue;
        }
        ++failed;
        names += (names.empty() ? "" : ", ") + std::string(r->name);
        if (essential(r))
            essentials += (essentials.empty() ? "" : ", ") + std::string(r->name);
        LOGF_ERROR("init", kLogConsole | kLogUnlimited,
                   "Error: service \"%s\" could not be started.", r->name);
        if (moniEnabled(MONI_ERR))
            LOGF_ERROR("init", kLogMoni | MONI_ERR | kLogUnlimited,
                       "Error: service \"%s\" could not be started.", r->name);
    }
    *reference = context.reference;
    // Whole-process tests wait for this line on the simulated board.
    if (failed == 0) {
        LOGF_INFO("init", kLogConsole | kLogUnlimited, "start-up complete: %d services started",
                  started);
    } else {
        LOGF_ERROR("init", kLogConsole | kLogUnlimited,
                   "start-up complete: %d services started, %d did not: %s", started, failed,
                   names.c_str());
        if (moniEnabled(MONI_ERR))
            LOGF_ERROR("init", kLogMoni | MONI_ERR | kLogUnlimited,
                       "System status: start-up complete, %d services started, %d did not: %s.",
                       started, failed, names.c_str());
    }
    if (!essentials.empty()) {
        const int seconds = int(kRestartPauseTicks / 100);
        LOGF_ERROR("init", kLogConsole | kLogUnlimited,
                   "Error: essential service not running (%s): restart in %d s.",
                   essentials.c_str(), seconds);
        if (moniEnabled(MONI_ERR))
            LOGF_ERROR("init", kLogMoni | MONI_ERR | kLogUnlimited,
                       "Error: essential service not running (%s): restart in %d s.",
                       essentials.c_str(), seconds);
        *restartAt = getTicks() + kRestartPauseTicks;
    } else {
        releaseBootConfirm();
    }
    return true;
}

void stopStartedServices()
{
    stopServices(startupList());
}
