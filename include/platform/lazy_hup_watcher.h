// Library: platform.
// The reload watcher: the slow part of a configuration reload and the
// daily restart duties.
#pragma once
#include "service_record.h"
#include "task.h"
#include "ticks.h"

class Param;

class LazyHUPwatcher : public Task {
public:
    LazyHUPwatcher() : Task("LazyHubWatcher") {}
    void run() override;
    // PM_HUP (the broadcast reload message) marks a reload; the flags go
    // back unchanged.
    unsigned msgHdlr(PipeMsg* msg) override;

    int reload = 0;
    // Milliseconds between two passes.
    int periodMs = 6000;

    // What the watcher calls outside itself; a test puts its own in.
    int64_t (*ticks)() = getTicks;
    // The services whose reload parts (each record's reload, in the list's
    // order) and daily duties (the WebDAV backup check, then the access
    // keys' expiry) it runs; none by default.
    const ServiceList* services = nullptr;

private:
    // One pass after the wait; false when the task is to end.
    bool pass();
    // Restart actions once per clock hour.
    bool hourly();

    int lastHour_ = 24;
    Param* dailyRestart_ = nullptr;
    Param* snmpRestart_ = nullptr;
};

// The reload watcher's record: its start creates and starts the task with
// the services whose reload parts and daily duties it runs.
struct ReloadWatcherService : ServiceRecord {
    const ServiceList* services = nullptr;
};
ReloadWatcherService& reloadWatcherService();
