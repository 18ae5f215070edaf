// The records of the syslog forwarder, the notification task and the
// WebDAV uploads.
#include "notify_services.h"
#include "notify_task.h"
#include "moni.h"
#include "param_access.h"
#include "param_effects.h"
#include "product_features.h"
#include "syslog_ng.h"
#include "webdav.h"
#include "webdav_backup.h"

namespace {
bool startSyslog()
{
    setSysLogNgStarter(startSysLogNg);
    defaultParamEffects().startSysLogNg(true);
    return true;
}

bool startNotify()
{
    NotifyService& rec = notifyService();
    if (!(swFeatures() & FEAT_MAIL))
        return true;
    Notify* task = new Notify(rec.trapTargets && rec.trapTargets(),
                              rec.trapSender ? rec.trapSender() : nullptr);
    if (rec.startWaitTicks > 0)
        task->startWaitTicks = rec.startWaitTicks;
    if (rec.loopTicks > 0)
        task->loopTicks = rec.loopTicks;
    if (task->start(0x8000) >= 0)
        return true;
    delete task;
    return false;
}

// The configuration is read again in the task's own thread.
void reloadNotify()
{
    Task::postById(notifyTid.load(), &pmReload);
}

// How long the orderly end waits for the last mail pass: within the limit
// the supervision loop gives an end after a stop signal (5 s, with the
// shutdown task's 1-s delay and the USB releases before it), so that the
// sessions and the rest of the orderly end are not cut off.
constexpr int kLastPassMs = 3000;

// The events of the orderly end (and any still waiting for the next pass)
// are mailed before the tasks are told to end; the end goes on after at
// most kLastPassMs, and what was not mailed by then is mailed after the
// next start.
void lastMailsBeforeStop()
{
    Notify::lastMailPass(kLastPassMs);
    Notify::keepUnmailed();
}

NotifyService makeNotifyRecord()
{
    NotifyService r = makeServiceRecord<NotifyService>("notification", startNotify, reloadNotify);
    r.beforeStop = lastMailsBeforeStop;
    return r;
}

bool startWebDav()
{
    setWebDavMoniStarter(startWebDavMoni);
    setWebDavBackupStarter(startWebDavBackup);
    WebDav::incas = 0;
    if (paramOn(pk::wdav_bupauto))
        startWebDavBackup();
    return true;
}
}  // namespace

ServiceRecord& syslogService()
{
    static ServiceRecord record = makeServiceRecord("syslog", startSyslog, reloadSysLogNg);
    return record;
}

NotifyService& notifyService()
{
    static NotifyService record = makeNotifyRecord();
    return record;
}

ServiceRecord& webDavService()
{
    static ServiceRecord record =
        makeServiceRecord("WebDAV", startWebDav, nullptr, dailyWebDavBackup);
    return record;
}
