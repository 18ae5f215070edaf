// Library: platform.
// The reload watcher: the slow part of a configuration reload and the
// daily restart duties.
#pragma once
#include "task.h"
#include "ticks.h"

class Param;

inline bool noMdnsResponder() { return false; }
inline void startNoMdnsResponder() {}

class LazyHUPwatcher : public Task {
public:
    LazyHUPwatcher() : Task("LazyHubWatcher") {}
    void run() override;
    // PM_HUP marks a reload; the flags go back unchanged.
    unsigned msgHdlr(PipeMsg* msg) override;

    int reload = 0;
    // Milliseconds between two passes.
    int periodMs = 6000;

    // What the watcher calls outside itself; a test puts its own in.
    int64_t (*ticks)() = getTicks;
    // The mDNS responder, which init installs: by default none runs and
    // starting one does nothing.
    bool (*mdnsRunning)() = noMdnsResponder;
    void (*startMdns)() = startNoMdnsResponder;
    // The daily backup check on the models that have one: the WebDAV
    // backup's, which init installs; none by default.
    void (*backupCheck)() = nullptr;
    // Withdraws the access keys whose validity has ended: the USB server's,
    // which init installs; none by default.
    void (*keyExpiry)() = nullptr;

private:
    // One pass after the wait; false when the task is to end.
    bool pass();
    // Restart actions once per clock hour.
    bool hourly();

    int lastHour_ = 24;
    Param* dailyRestart_ = nullptr;
    Param* snmpRestart_ = nullptr;
};
