// Library: notify.
// The records of this library's services, in the start-up's order: the
// syslog forwarder, the notification task and the WebDAV uploads.
#pragma once
#include "notify.h"
#include "service_record.h"

class TrapSender;

// Starts the syslog forwarder when configured, and makes it the starter a
// later commit uses; a reload has a running forwarder reconnect (in its
// own thread).
ServiceRecord& syslogService();

// On a model with mail and traps, the notification task "Notify"; a reload
// has it read its configuration again (in its own thread). Its further
// fields are what it needs from other services; init fills them.
struct NotifyService : ServiceRecord {
    // The USB devices its mails list (also without the task: the mails of
    // the pages use it); by default none. Read where a mail lists them.
    MailUsbDeviceSource usbDevices = nullptr;
    // The way its traps leave; null: none leaves.
    TrapSender* (*trapSender)() = nullptr;
    // Whether the SNMP configuration has a trap target at its start.
    bool (*trapTargets)() = nullptr;
    // Run when the task starts: the SD card posts its state again. Null:
    // nothing to announce.
    void (*announceSd)() = nullptr;
    // The task's first wait and its pass length in ticks; 0: its own
    // (tests shorten them).
    int64_t startWaitTicks = 0;
    int64_t loopTicks = 0;
};
NotifyService& notifyService();

// The WebDAV uploads: finished log files and backup requests reach the
// upload tasks from its start on, and the automatic backup starts when
// `wdav_bupauto` is on; its daily duty is the backup check.
ServiceRecord& webDavService();
