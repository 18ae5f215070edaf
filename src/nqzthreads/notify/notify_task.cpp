// The notification task: its configuration step, its loop, the daily status
// report and the reboot a command mail asks for.
#include "notify_services.h"
#include "notify_task.h"
#include "commit_result.h"
#include "moni.h"
#include "param_access.h"
#include "paramdefs.h"
#include "ptable.h"
#include "shutdown.h"
#include "strutil.h"
#include "ticks.h"
#include "wallclock.h"

#include <strings.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>

namespace {

constexpr uint32_t kCmdConfig = 0x1;
constexpr uint32_t kCmdMoniLog = 0x2;
constexpr uint32_t kCmdLastPass = 0x4;

// The last-pass requests of the orderly end and the last one answered.
std::mutex g_lastPassMutex;
std::condition_variable g_lastPassDone;
int g_lastPassTickets = 0;
int g_lastPassAnswered = 0;

void answerLastPass(int ticket)
{
    std::lock_guard<std::mutex> l(g_lastPassMutex);
    if (ticket - g_lastPassAnswered > 0)
        g_lastPassAnswered = ticket;
    g_lastPassDone.notify_all();
}
constexpr int kMoniFiles = 11;

// Index into the daily-status weekday table; tm_wday order, 7 every day.
const char* const kWeekdays[] = {"so", "mo", "tu", "we", "th", "fr", "sa", "al"};

// `noti` and `notifyTid` belong to one running task: whatever way the
// thread ends (the loop's end, pmFIN inside a wait, a reboot), they are
// given back.
class TaskLife {
public:
    explicit TaskLife(int id) : id_(id) { notifyTid = id; }
    ~TaskLife()
    {
        noti = nullptr;
        int expected = id_;
        notifyTid.compare_exchange_strong(expected, -1);
    }
    TaskLife(const TaskLife&) = delete;
    TaskLife& operator=(const TaskLife&) = delete;

private:
    int id_;
};

bool anySwitch(int slot)
{
    return paramOn(pk::notisys_, slot) || paramOn(pk::notiusb_, slot) || paramOn(pk::notistat_, slot);
}

}  // namespace

std::atomic<bool> Notify::ending{false};
std::atomic<bool> Notify::eventMailsOn{false};

Notify::Notify(bool traps, TrapSender* sender)
    : Task("Notify"), trapsConfigured(traps), trapSender(sender ? sender : noTrapSender())
{
}

Notify::~Notify() = default;

void Notify::startReboot()
{
    requestShutdown(1);
}

unsigned Notify::msgHdlr(PipeMsg* msg)
{
    if (msg->flags & PM_NOTIFY) {
        const uint32_t events = uint32_t(msg->data1);
        if (events == evPop3Now) {
            Mail::nextPop = uint32_t(getTicks() / 100);
        } else if (events == evSignalsMark) {
            // Served inside a trap pass (waiting for the ring lock), the
            // signals before it are handled only once that pass is over.
            if (inTrapPass_) {
                markDue_ = true;
                dueMark_ = msg->data2;
            } else {
                NotiRing::signalsHandled(msg->data2);
            }
        } else if (events == evLastMails) {
            lastPassAsked_ = msg->data2;
            commands |= kCmdLastPass;
        } else if (events & evTrapsAtOnce)
            sendTraps(events, -1);
        if (events & evMoniLogMail) {
            const int index = msg->data2;
            moniPending |= index >= 0 && index < kMoniFiles ? 1u << index : kMoniAll;
            commands |= kCmdMoniLog;
        }
    }
    if (msg->flags & PM_RELOAD)
        commands |= kCmdConfig;
    return msg->flags;
}

void Notify::sleepFor(int64_t ticks)
{
    const int64_t end = getTicks() + ticks;
    for (;;) {
        const int64_t left = end - getTicks();
        if (left <= 0)
            return;
        wait(left);
        if (commands)
            return;
        if (Mail::nextPop && int64_t(Mail::nextPop) < getTicks() / 100)
            return;
    }
}

bool Notify::eventsWanted(bool traps)
{
    for (int slot = 1; slot <= 2 && !traps; ++slot)
        traps = !paramText(pk::mailto_, slot).empty() && anySwitch(slot);
    return traps;
}

bool Notify::readConfig(bool& pop3On, bool& eventsOn, bool& restartAnnounced)
{
    pop3On = paramOn(pk::pop3) && !paramText(pk::pop3_srv).empty() && !paramText(pk::pop3_usr).empty() &&
             !paramText(pk::pop3_pwd).empty();
    eventsOn = eventsWanted(trapsConfigured);
    noti = eventsOn || pop3On ? this : nullptr;
    eventMailsOn = eventsOn;
    if (!restartAnnounced && (eventsOn || pop3On)) {
        restartAnnounced = true;
        sendTraps(evRestart, -1);
        mailEvents(evRestart);
    }
    return eventsOn ? true : pop3On;
}

void Notify::checkDailyStatus()
{
    if (scheduleStale) {
        schedule = tm{};
        schedule.tm_min = int(paramInt(pk::notistat_tm)) * 10;
        schedule.tm_hour = int(paramInt(pk::notistat_h));
        const std::string day = paramText(pk::notistat_d);
        for (int i = 0; i < 8; ++i)
            if (strcasecmp(day.c_str(), kWeekdays[i]) == 0) {
                schedule.tm_wday = i;
                break;
            }
        scheduleStale = false;
        return;
    }
    struct tm now {};
    if (!wallLocalNow(&now) || now.tm_year + 1900 <= 2009)
        return;
    if (schedule.tm_wday != 7 && schedule.tm_wday != now.tm_wday)
        return;
    if (now.tm_hour != schedule.tm_hour || now.tm_min < schedule.tm_min || now.tm_min > schedule.tm_min + 9)
        return;
    mailEvents(evDailyStatus);
    scheduleStale = true;
}

bool Notify::lastMailPass(int ms)
{
    ending = true;
    // Nothing to wait for when the task mails nothing (no recipient, or its
    // settings not read yet) or no event waits for a mail (nor for the end
    // of its mail's delivery).
    if (!noti.load() || !NotiRing::lock())
        return true;
    const bool waiting = (NotiRing::mailPending() | NotiRing::mailInFlight()) != 0;
    NotiRing::unlock();
    if (!waiting)
        return true;
    std::unique_lock<std::mutex> l(g_lastPassMutex);
    const int ticket = ++g_lastPassTickets;
    l.unlock();
    if (!NotiRing::signal(evLastMails, ticket))
        return true;
    l.lock();
    return g_lastPassDone.wait_for(l, std::chrono::milliseconds(ms),
                                   [&] { return g_lastPassAnswered - ticket >= 0; });
}

void Notify::loopPass()
{
    // A request that comes during this pass may find its event section
    // done already: it is answered by the next pass, which follows at once.
    const bool lastPass = commands & kCmdLastPass;
    const int lastTicket = lastPassAsked_;
    commands &= ~kCmdLastPass;
    if (commands & kCmdConfig) {
        commands &= ~kCmdConfig;
        if (readConfig(pop3On_, eventsOn_, restartAnnounced_))
            nextStatusCheck_ = getTicks();
    }
    if (commands & kCmdMoniLog) {
        commands &= ~kCmdMoniLog;
        // Oldest first: the files form a ring of 11, so the oldest is the
        // one after the file being written (or after the newest pending);
        // a request for all finished files goes last.
        const uint32_t files = moniPending & ((1u << kMoniFiles) - 1);
        const bool all = moniPending & kMoniAll;
        moniPending = 0;
        int newest = -1;
        for (int i = 0; i < kMoniFiles; ++i)
            if (files & (1u << i))
                newest = i;
        if (files && monilog.index >= 0)
            newest = monilog.index;
        for (int n = 1; n <= kMoniFiles; ++n) {
            const int i = (newest + n) % kMoniFiles;
            if (files & (1u << i))
                mailMoniLog(i);
        }
        if (all)
            mailMoniLog(-1);
    }
    if (eventsOn_ && NotiRing::lock()) {
        const uint32_t taken = NotiRing::mailPending();
        uint32_t events = 0;
        for (int i = 0; i < NotiRing::kRingSlots; ++i)
            if (taken & (1u << i))
                events |= NotiRing::slot(i).event;
        // In flight until delivered: an orderly end keeps what it could
        // not mail for the next start.
        NotiRing::setMailInFlight(taken);
        NotiRing::unlock();
        if (taken) {
            const bool delivered = mailEvents(events);
            if (NotiRing::lock()) {
                NotiRing::clearMailPending(taken);
                // A mail that failed outside an end is not tried again.
                if (delivered || !ending.load())
                    NotiRing::clearMailInFlight(taken);
                NotiRing::unlock();
            }
        }
    }
    if (eventsOn_ && getTicks() >= nextStatusCheck_) {
        checkDailyStatus();
        nextStatusCheck_ = getTicks() + statusTicks;
    }
    // A trap bit no signal sent out yet (a power-supply event, a pass that
    // found the agent busy) leaves with this pass.
    if (trapsConfigured && noti.load() && NotiRing::lock()) {
        const bool pending = NotiRing::trapPending() != 0;
        NotiRing::unlock();
        if (pending)
            sendTraps(evTrapsAtOnce, -1);
    }
    if (lastPass)
        answerLastPass(lastTicket);
}

void Notify::run()
{
    NotieSOk[0] = NotieSOk[1] = 0;
    NotieSKo[0] = NotieSKo[1] = 0;
    int expected = -1;
    if (!notifyTid.compare_exchange_strong(expected, id()))
        finish();
    TaskLife life(id());
    newTan(nullptr);
    // The log mail reads its files by absolute path: this thread never
    // changes the working directory, so it shares the process's.
    sleepFor(startWaitTicks);
    NotiRing::clearPendingMasks();
    restorePendingMails();
    if (readConfig(pop3On_, eventsOn_, restartAnnounced_))
        nextStatusCheck_ = getTicks();
    // The SD card's state posted again (the record's announceSd).
    if (void (*announce)() = notifyService().announceSd)
        announce();
    if (paramOn(pk::monitoring))
        monilog.shipFinished();
    for (;;) {
        if (getTicks() / 100 >= int64_t(Mail::nextPop)) {
            pollMailbox();
            Mail::nextPop = uint32_t((getTicks() + 50) / 100 + paramInt(pk::pop3_poll, 2) * 60);
        }
        if (commitRequest) {
            const int bits = commitParameters(CommitPolicy::ReloadOnNetRestart);
            commitRequest = 0;
            if (bits & PT_REBOOT)
                break;
        }
        sleepFor(loopTicks);
        loopPass();
    }
    startReboot();
    noti = nullptr;
    notifyTid = -1;
    shutdown();
    finish();
}
