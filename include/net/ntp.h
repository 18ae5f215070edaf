// Library: net.
// The time task "NTP": keeps the process's time zone and the clock right.
//
// The task sets TZ from `ntp_tzone` at its start and after every reload,
// whether or not `ntp` is on (the clock may be set by hand). While `ntp` is
// on and `ntp_server` holds a value, it asks the server for the time with
// one SNTP request and sets the clock (systemClock()) from a sane reply;
// then it asks again after `ntp_update` seconds, or after 15 s when the
// question failed. A reload (PM_RELOAD, from its record's reload) rebuilds
// TZ and asks at once. When
// the tick clock jumps with the time, every task's start tick and the DHCP
// lease time move by the jump.
//
// TZ is defined once by main before any thread exists; the start-up's
// zone step and the task only overwrite it, under muTextMutex
// (catalogue.h), so readers of the environment never see it move.
// Everything else runs on the task's own thread.
#pragma once
#include "connection.h"
#include "ip_addr.h"
#include "task.h"

#include <sys/time.h>
#include <cstdint>
#include <string>

class IFace;

class NTP : public Task {
public:
    explicit NTP(IFace* iface);
    ~NTP() override;

    void run() override;
    // PM_RELOAD: rebuild the time zone and ask again. Flags returned as
    // given.
    unsigned msgHdlr(PipeMsg* msg) override;
    // One question to the server; true when the clock was set from the
    // reply. No socket stays open.
    bool query();
    // Sets TZ from `ntp_tzone` (its start value when no row is selected).
    void applyTimeZone();
    // Sets the clock to `now`: -1 when that fails (nothing else changes);
    // else `ntp_done` is set, committed and saved, a tick jump is passed on
    // to the tasks' start ticks, `Bootp::leaseAt` and msClock, and the RTC
    // gets the local time. 0.
    int setSystemTime();
    // The reply callback of the query's epoll record: -1 when setting the
    // clock failed.
    static int onReply(EpollRecord* rec, unsigned events);

    bool reconfigure = true;
    Connection conn;
    uint8_t request[48] = {};
    timeval now = {0, 0};
    // Wait for a reply, in ticks.
    int replyTicks = 1000;
    // Milliseconds per second of the waits between questions (tests
    // shorten them).
    int msPerSecond = 1000;

private:
    void closeConn();
    bool set_ = false;
    bool failed_ = false;
};

// The time server's address of the last question (port 123).
extern IpAddr ntpServerAddr;

// The start-up's time zone, right after the parameters are loaded and
// before the first monitoring line: TZ from `ntp_tzone` (with or without
// NTP), so that every record carries the same local time from the first
// on. True when a zone row was applied (else TZ keeps its start value).
bool applyStartTimeZone();
