// The time task: time zone, one SNTP question per interval, the clock.
#include "applog.h"
#include "ntp.h"
#include "bootp.h"
#include "catalogue.h"
#include "mgmt_vlan.h"
#include "ntp_zone.h"
#include "param_access.h"
#include "paramdefs.h"
#include "ptable.h"
#include "sntp_message.h"
#include "system_clock.h"
#include "ticks.h"
#include "timetext.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

IpAddr ntpServerAddr;

namespace {
// The query's socket in the task's epoll set; one task, one record.
EpollRecord g_replyRec = {nullptr, nullptr, -1};

constexpr int kRetrySeconds = 15;

// ntp on and a server named: the task has something to do.
bool configured()
{
    return paramOn(pk::ntp) && !paramText(pk::ntp_server).empty();
}

// TZ as main defined it, before any zone was applied.
const std::string& startTz()
{
    static const std::string tz = [] {
        pthread_mutex_lock(&muTextMutex);
        const char* v = std::getenv("TZ");
        std::string text = v ? v : "UTC0";
        pthread_mutex_unlock(&muTextMutex);
        return text;
    }();
    return tz;
}

// TZ from `ntp_tzone`, or its start value when no row is selected.
void setZoneFromParams()
{
    const std::string tz = currentZoneTz();
    const char* value = tz.empty() ? startTz().c_str() : tz.c_str();
    pthread_mutex_lock(&muTextMutex);
    if (setenv("TZ", value, 1) != 0)
        LOGF_ERROR("net", kLogConsole, "setenv(TZ,%s): %m", value);
    tzset();
    pthread_mutex_unlock(&muTextMutex);
}
}  // namespace

bool applyStartTimeZone()
{
    startTz();
    setZoneFromParams();
    return !currentZoneTz().empty();
}

NTP::NTP(IFace* iface) : Task("NTP"), conn(this, iface, -1)
{
    startTz();
}

NTP::~NTP()
{
    closeConn();
}

unsigned NTP::msgHdlr(PipeMsg* msg)
{
    if (msg->flags & PM_RELOAD)
        reconfigure = true;
    return msg->flags;
}

void NTP::closeConn()
{
    if (conn.fd >= 0) {
        epollDel(conn.fd);
        if (g_replyRec.key == this)
            forgetEvents(&g_replyRec);
    }
    conn.close();
    g_replyRec = {nullptr, nullptr, -1};
}

void NTP::applyTimeZone()
{
    setZoneFromParams();
}

void NTP::run()
{
    bool ok = false;
    for (;;) {
        while (reconfigure) {
            reconfigure = false;
            ok = false;
            // The zone is the user's choice whether or not the time comes
            // from a server: the clock may be set by hand.
            applyTimeZone();
            if (configured())
                ok = query();
        }
        const int64_t waitMs =
            int64_t(ok ? paramInt(pk::ntp_update, 1024) : kRetrySeconds) * int64_t(msPerSecond);
        const int64_t end = monotonicMs() + waitMs;
        for (;;) {
            const int64_t left = end - monotonicMs();
            int n = left > 0 ? pollEvents(int(left)) : 0;
            if (n > 0)
                break;  // a message: back to the top, PM_RELOAD asks at once
            if (n == 0) {
                ok = query();
                break;
            }
        }
    }
}

bool NTP::query()
{
    closeConn();
    if (!configured())
        return false;
    const std::string server = paramText(pk::ntp_server);
    if (!ntpServerAddr.resolve(server.c_str()))
        return false;
    ntpServerAddr.port = htons(kSntpPort);

    if (!conn.socket(ntpServerAddr.family, SOCK_DGRAM))
        return false;
    conn.peer = ntpServerAddr;
    if (!conn.bind(0, true, 0)) {
        closeConn();
        return false;
    }
    g_replyRec = {this, onReply, conn.fd};
    if (epollAdd(&g_replyRec, EPOLLIN) != 0) {
        closeConn();
        return false;
    }
    if (mgmtVlanId() > 0)
        force2face(conn.fd);

    sntpRequest(request);
    set_ = failed_ = false;
    if (conn.sendDatagram(reinterpret_cast<const char*>(request), int(kSntpSize), true) == int(kSntpSize)) {
        const int64_t end = getTicks() + replyTicks;
        while (!set_ && !failed_) {
            const int64_t left = end - getTicks();
            if (left <= 0)
                break;
            pollEvents(int(left * 10));
        }
    }
    const bool ok = set_;
    closeConn();
    return ok;
}

int NTP::onReply(EpollRecord* rec, unsigned)
{
    NTP* self = static_cast<NTP*>(rec->key);
    // A bounded batch: a sender flooding the port cannot hold the task.
    for (int i = 0; i < 16; ++i) {
        uint8_t buf[kSntpSize + 16];
        IpAddr from;
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(rec->fd, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC, from.sockAddr(), &len);
        if (n < 0)
            return 0;  // nothing more queued: wait on
        // Only the server's own port answers; anything else waits on.
        if (from != ntpServerAddr || from.port != ntpServerAddr.port || size_t(n) > sizeof buf)
            continue;
        int64_t seconds = 0;
        if (!sntpReplyTime(buf, size_t(n), &seconds))
            continue;
        self->now.tv_sec = time_t(seconds);
        self->now.tv_usec = 0;
        if (self->setSystemTime() != 0) {
            self->failed_ = true;
            return -1;
        }
        self->set_ = true;
        return 0;
    }
    return 0;
}

int NTP::setSystemTime()
{
    const int64_t before = getTicks();
    if (systemClock().setTime(int64_t(now.tv_sec), long(now.tv_usec)) != 0)
        return -1;
    const int64_t after = getTicks();

    paramSet(pk::ntp_done, "on");
    paramTable().commitAndSave();

    if (after != before) {
        const int64_t jump = after - before;
        msClock(1);
        Task::shiftStartTicks(jump);
        Bootp::leaseAt.fetch_add(jump);
    }
    struct tm local;
    const time_t t = now.tv_sec;
    if (localtime_r(&t, &local))
        setRtc(&local);
    return 0;
}
