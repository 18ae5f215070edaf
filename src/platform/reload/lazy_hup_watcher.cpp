// The reload watcher: resolver and mDNS after a reload, the daily duties of
// some models, and the configured daily restart and SNMP agent restart.
#include "applog.h"
#include "lazy_hup_watcher.h"
#include "moni.h"
#include "param.h"
#include "param_access.h"
#include "paramdefs.h"
#include "product.h"
#include "ptable.h"
#include "resolvconf.h"
#include "shutdown.h"
#include "wallclock.h"

#include <netinet/in.h>
#include <resolv.h>

#include <cstdlib>

namespace {
// A process restarted at its restart hour must not restart again in that
// hour: nothing fires before 61 minutes of ticks.
constexpr int64_t kSettleTicks = 366000;
// Before the clock was set the year is at most this.
constexpr int kUnsetYear = 2021;
constexpr int kNoHour = 24;

// The full-featured models run the daily backup and key expiry checks.
bool runsDailyDuties()
{
    return productHas(ModelFeature::FullFeatured);
}

bool logStatus()
{
    return paramOn(pk::monitoring) && (paramInt(pk::moniflags) & MONI_STA);
}

int hourOf(Param* p)
{
    if (!p)
        return kNoHour;
    std::string v = p->stored();
    char* end = nullptr;
    long h = std::strtol(v.c_str(), &end, 10);
    return (end && *end == 0 && h >= 0 && h < kNoHour) ? int(h) : kNoHour;
}
}  // namespace

namespace {
bool startReloadWatcher()
{
    LazyHUPwatcher* w = new LazyHUPwatcher;
    w->services = reloadWatcherService().services;
    if (w->start(0x8000) >= 0)
        return true;
    delete w;
    return false;
}
}  // namespace

ReloadWatcherService& reloadWatcherService()
{
    static ReloadWatcherService record =
        makeServiceRecord<ReloadWatcherService>("reload watcher", startReloadWatcher);
    return record;
}

unsigned LazyHUPwatcher::msgHdlr(PipeMsg* msg)
{
    if (msg->flags & PM_HUP)
        reload = 1;
    return msg->flags;
}

void LazyHUPwatcher::run()
{
    dailyRestart_ = paramTable().ref(pk::dailyrestart);
    snmpRestart_ = paramTable().ref(pk::snmprestart);
    lastHour_ = kNoHour;
    for (;;) {
        // A message ends the wait at once; the messages already queued
        // behind it (several reloads) are taken into the same pass.
        if (pollEvents(periodMs) > 0)
            while (pollEvents(0) > 0) {
            }
        if (!pass())
            finish();
    }
}

bool LazyHUPwatcher::pass()
{
    if (reload) {
        reload = 0;
        writeResolvConf();
        res_init();
        if (services)
            reloadServices(*services);
    } else if (runsDailyDuties() && services) {
        periodicServices(*services);
    }
    return hourly();
}

bool LazyHUPwatcher::hourly()
{
    int snmpHour = kNoHour;
    if (snmpRestart_ && (paramOn(pk::snmpv1) || paramOn(pk::snmpv3)))
        snmpHour = hourOf(snmpRestart_);
    int restartHour = hourOf(dailyRestart_);
    if (restartHour == kNoHour && snmpHour == kNoHour)
        return true;
    if (ticks() <= kSettleTicks)
        return true;
    struct tm now;
    if (!wallLocalNow(&now) || now.tm_year + 1900 <= kUnsetYear)
        return true;
    int hour = now.tm_hour;
    if (hour == lastHour_)
        return true;
    if (hour == restartHour) {
        if (logStatus())
            LOGF_INFO("reload", kLogMoni | MONI_STA,
                      "System will reboot initialized by dailyrestart (=%d) parameter...",
                      restartHour);
        Task::global_return = kExitReboot;
        requestShutdown(1);
        return false;
    }
    if (hour == snmpHour) {
        if (logStatus())
            LOGF_INFO("reload", kLogMoni | MONI_STA,
                      "Snmp daemon will restart initialized by snmprestart (=%d) parameter...",
                      snmpHour);
        Task::postByName("NET-SNMPD", &pmReload);
    }
    lastHour_ = hour;
    return true;
}
