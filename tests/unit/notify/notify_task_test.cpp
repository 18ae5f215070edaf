// The notification task: its configuration step, one pass of its loop, the
// task's life (start, pmFIN, reboot) and the daily status report.
#include "notify_task_fixture.h"
#include "mail.h"
#include "param_access.h"
#include "paramdefs.h"
#include "ptable.h"
#include "recording_task.h"
#include "ticks.h"
#include "wallclock.h"

#include <sys/stat.h>

#include <atomic>
#include <thread>

namespace {

using NotifyTaskConfig = TaskFixture;

struct ConfigCase {
    const char* name;
    bool traps;
    std::vector<std::pair<const char*, const char*>> settings;  // key (index 1 where it ends in _), value
    bool result, eventsOn, pop3On;
};

void apply(const std::vector<std::pair<const char*, const char*>>& settings)
{
    for (const auto& s : settings) {
        const std::string key = s.first;
        const bool family = key.back() == '_';
        ASSERT_TRUE(paramSet(s.first, s.second, family ? 1 : 0)) << key;
    }
}

TEST_F(NotifyTaskConfig, EnablesOnlyWhatIsConfigured)
{
    const ConfigCase cases[] = {
        {"nothing", false, {}, false, false, false},
        {"pop3 without password", false,
         {{"pop3", "on"}, {"pop3_srv", "mail.example"}, {"pop3_usr", "box"}}, false, false, false},
        {"pop3 complete", false,
         {{"pop3", "on"}, {"pop3_srv", "mail.example"}, {"pop3_usr", "box"}, {"pop3_pwd", "pw"}}, true, false,
         true},
        {"recipient with only the backup switch", false,
         {{"mailto_", "a@example.org"}, {"notisys_", "off"}, {"notiusb_", "off"}, {"notistat_", "off"},
          {"notisdcard_", "on"}, {"notibup_", "on"}},
         false, false, false},
        {"recipient with system events", false,
         {{"mailto_", "a@example.org"}, {"notisys_", "on"}, {"notiusb_", "off"}, {"notistat_", "off"}}, true,
         true, false},
        {"switches without recipient", false,
         {{"notisys_", "on"}, {"notiusb_", "on"}, {"notistat_", "on"}}, false, false, false},
        {"traps alone", true, {}, true, true, false},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // Every switch off first, so a case names only what it turns on.
        for (int slot = 1; slot <= 2; ++slot)
            for (const char* k : {"notisys_", "notiusb_", "notistat_", "notisdcard_", "notibup_"})
                paramSet(k, "off", slot);
        apply(c.settings);
        RecordingNotify* n = new RecordingNotify(c.traps, &traps);
        bool pop3 = false, events = false, announced = false;
        EXPECT_EQ(c.result, n->readConfig(pop3, events, announced));
        EXPECT_EQ(c.eventsOn, events);
        EXPECT_EQ(c.pop3On, pop3);
        EXPECT_EQ(c.eventsOn || c.pop3On, noti.load() == n);
        EXPECT_EQ(c.eventsOn || c.pop3On, announced);
        noti = nullptr;
        delete n;
    }
}

TEST_F(NotifyTaskConfig, RestartAnnouncedOncePerTaskLife)
{
    paramSet(pk::trapversion_, 1, "v1");
    RecordingNotify* n = new RecordingNotify(true, &traps);
    bool pop3 = false, events = false, announced = false;
    paramSet(pk::trapsys, "on");
    // Nothing enabled at first: a later reload enables it and announces.
    n->trapsConfigured = false;
    n->readConfig(pop3, events, announced);
    EXPECT_TRUE(g_task.mailsSeen().empty());
    n->trapsConfigured = true;
    for (int i = 0; i < 3; ++i)
        n->readConfig(pop3, events, announced);
    EXPECT_EQ(std::vector<uint32_t>{evRestart}, g_task.mailsSeen());
    EXPECT_EQ(1u, traps.taken().size());
    noti = nullptr;
    delete n;
}

using NotifyTaskLoop = TaskFixture;

// A notification object with events on, not started: the tests run its
// passes in their own thread.
RecordingNotify* eventsOnTask()
{
    paramSet(pk::mailto_, 1, "a@example.org");
    paramSet(pk::notisys_, 1, "on");
    RecordingNotify* n = new RecordingNotify(false, nullptr);
    n->configure();
    g_task.clear();
    return n;
}

TEST_F(NotifyTaskLoop, EventsOfOnePassMakeOneMail)
{
    RecordingNotify* n = eventsOnTask();
    ASSERT_TRUE(NotiRing::post(evDevAttached, 1, "m", "p", "s"));
    ASSERT_TRUE(NotiRing::post(evNetLink, 1));
    ASSERT_TRUE(NotiRing::post(evOverheat, 0, "sensor"));
    n->loopPass();
    EXPECT_EQ(std::vector<uint32_t>{evDevAttached | evNetLink | evOverheat}, g_task.mailsSeen());
    // Nothing new: no mail.
    n->loopPass();
    EXPECT_EQ(1u, g_task.mailsSeen().size());
    noti = nullptr;
    delete n;
}

TEST_F(NotifyTaskLoop, PostDuringDeliveryGoesWithTheNextPass)
{
    RecordingNotify* n = eventsOnTask();
    g_task.hookOn = evDevAttached;
    g_task.hook = [] { NotiRing::post(evDevDetached, 2, "m", "p", "s"); };
    ASSERT_TRUE(NotiRing::post(evDevAttached, 1, "m", "p", "s"));
    n->loopPass();
    g_task.hookOn = 0;
    n->loopPass();
    EXPECT_EQ((std::vector<uint32_t>{evDevAttached, evDevDetached}), g_task.mailsSeen());
    noti = nullptr;
    delete n;
}

TEST_F(NotifyTaskLoop, EveryFinishedLogFileSignalledIsMailed)
{
    RecordingNotify* n = eventsOnTask();
    // Two files finish before the pass, then a request for all of them.
    PipeMsg m{0, PM_NOTIFY, int32_t(evMoniLogMail), 4};
    n->msgHdlr(&m);
    m.data2 = 5;
    n->msgHdlr(&m);
    m.data2 = -1;
    n->msgHdlr(&m);
    n->loopPass();
    {
        std::lock_guard<std::mutex> l(g_task.m);
        EXPECT_EQ((std::vector<int>{4, 5, -1}), g_task.moniMails);
    }
    // Unknown flags and event bits change nothing.
    PipeMsg odd{0, 0x80000000u | PM_NOTIFY, int32_t(0x4), 0};
    EXPECT_EQ(odd.flags, n->msgHdlr(&odd));
    EXPECT_EQ(0u, n->commands);
    noti = nullptr;
    delete n;
}

TEST_F(NotifyTaskLoop, ReloadRereadsTheConfiguration)
{
    RecordingNotify* n = new RecordingNotify(false, &traps);
    n->configure();
    EXPECT_FALSE(n->eventsOn());
    paramSet(pk::mailto_, 1, "a@example.org");
    paramSet(pk::notisys_, 1, "on");
    PipeMsg reload = pmReload;
    EXPECT_EQ(unsigned(PM_RELOAD), n->msgHdlr(&reload));
    n->loopPass();
    EXPECT_TRUE(n->eventsOn());
    EXPECT_EQ(n, noti.load());
    EXPECT_EQ(std::vector<uint32_t>{evRestart}, g_task.mailsSeen());
    noti = nullptr;
    delete n;
}

TEST_F(NotifyTaskLoop, UnsignalledTrapLeavesWithThePass)
{
    paramSet(pk::trapversion_, 1, "v1");
    paramSet(pk::trapsys, "on");
    RecordingNotify* n = new RecordingNotify(true, &traps);
    n->configure();
    traps.taken();
    // A power-supply event starts no trap pass of its own.
    ASSERT_TRUE(NotiRing::post(evPowerSupply, 3));
    n->loopPass();
    const std::vector<SentTrap> sent = traps.taken();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(11, sent[0].vars[0].number);
    noti = nullptr;
    delete n;
}

// ---- the running task ----

using NotifyTaskLife = TaskFixture;

// Starts a recording task with short periods; its id, -1 when it failed.
int startTask(RecordingNotify* n)
{
    n->startWaitTicks = 0;
    n->loopTicks = 3000;
    const int id = n->start(0x8000);
    if (id < 0)
        delete n;
    return id;
}

// A parameter whose change needs a reboot ("smtp_auth") or a network
// restart ("sys_contact"), checked.
std::string paramWith(bool reboot)
{
    const char* key = reboot ? "smtp_auth" : "sys_contact";
    Param* p = paramTable().ref(key);
    if (!p)
        return "";
    const uint32_t f = p->getFlags();
    const bool net = f & PF_NETRESTART;
    const bool live = f & PF_LIVE;
    return (reboot ? !net && !live : net) ? key : "";
}

TEST_F(NotifyTaskLife, RebootCommitSavesStopsAndClears)
{
    const std::string key = paramWith(true);
    ASSERT_FALSE(key.empty());
    RecordingNotify* n = eventsOnTask();
    noti = nullptr;
    rootFile("/etc/.keep", "");
    paramSet(key.c_str(), "on");
    n->requestCommit(PA_REBOOT);
    Mail::smtpHis = 0;
    const int id = startTask(n);
    ASSERT_GT(id, 0);
    EXPECT_TRUE(waitUntil([] {
        std::lock_guard<std::mutex> l(g_task.m);
        return g_task.reboots == 1;
    }));
    EXPECT_TRUE(waitUntil([] { return notifyTid.load() == -1; }));
    EXPECT_EQ(nullptr, noti.load());
    EXPECT_TRUE(endAllTasks());
    struct stat st {};
    EXPECT_EQ(0, stat((root + "/etc/params.dat").c_str(), &st));
    EXPECT_NE(std::string::npos, readFile(root + "/etc/params.dat").find("smtp_auth"));
    EXPECT_EQ(7, Mail::smtpHis);
}

TEST_F(NotifyTaskLife, NetworkRestartReloadsEveryTask)
{
    const std::string key = paramWith(false);
    ASSERT_FALSE(key.empty());
    SeenMessages seen;
    RecordingTask* other = new RecordingTask("Other", &seen);
    ASSERT_GT(other->start(0x8000), 0);
    RecordingNotify* n = eventsOnTask();
    noti = nullptr;
    paramSet(key.c_str(), "the admin");
    n->requestCommit(PA_NETRESTART);
    ASSERT_GT(startTask(n), 0);
    const std::vector<PipeMsg> got = seen.waitFor(1);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(unsigned(PM_HUP), got[0].flags);
    EXPECT_TRUE(endAllTasks());
    EXPECT_EQ(-1, notifyTid.load());
    EXPECT_EQ(0, g_task.reboots);
}

TEST_F(NotifyTaskLife, PollNowPollsAtTheNextWake)
{
    paramSet(pk::pop3_poll, "60");
    RecordingNotify* n = new RecordingNotify(false, &traps);
    n->startWaitTicks = 0;
    n->loopTicks = 150;
    ASSERT_GT(n->start(0x8000), 0);
    // The first poll is due at once, the next one an hour later...
    EXPECT_TRUE(waitUntil([] { return g_task.pollsSeen() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1700));
    EXPECT_EQ(1, g_task.pollsSeen());
    // ...unless asked for: then at the next wake.
    EXPECT_TRUE(NotiRing::signal(evPop3Now, 0));
    EXPECT_TRUE(waitUntil([] { return g_task.pollsSeen() == 2; }, 3000));
    EXPECT_TRUE(endAllTasks());
}

TEST_F(NotifyTaskLife, SecondInstanceEndsAtOnce)
{
    const int first = startTask(new RecordingNotify(false, &traps));
    ASSERT_GT(first, 0);
    ASSERT_TRUE(waitUntil([&] { return notifyTid.load() == first; }));
    const int alive = Task::tasksAlive.load();
    ASSERT_GT(startTask(new RecordingNotify(false, &traps)), 0);
    EXPECT_TRUE(waitUntil([&] { return Task::tasksAlive.load() == alive; }));
    EXPECT_EQ(first, notifyTid.load());
    EXPECT_TRUE(endAllTasks());
}

TEST_F(NotifyTaskLife, FinWhilePostersRunEndsClean)
{
    paramSet(pk::mailto_, 1, "a@example.org");
    paramSet(pk::notisys_, 1, "on");
    paramSet(pk::trapversion_, 1, "v3");
    const int id = startTask(new RecordingNotify(true, &traps));
    ASSERT_GT(id, 0);
    ASSERT_TRUE(waitUntil([] { return noti.load() != nullptr; }));
    std::atomic<bool> stop{false};
    std::vector<std::thread> posters;
    for (int t = 0; t < 8; ++t)
        posters.emplace_back([&stop, t] {
            while (!stop.load()) {
                if (NotiRing::post(evDevAttached, t, "m", "p", "s"))
                    NotiRing::signal(evDevAttached, t);
                std::this_thread::yield();
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    PipeMsg fin = pmFIN;
    Task::postById(id, &fin);
    EXPECT_TRUE(waitUntil([] { return notifyTid.load() == -1; }));
    EXPECT_EQ(nullptr, noti.load());
    stop = true;
    for (std::thread& t : posters)
        t.join();
    EXPECT_TRUE(endAllTasks());
    EXPECT_GT(traps.counted(), 0);
}

// A stop waits for the signals sent before it: their traps are with the
// agent when the wait answers, however slow the agent is to take them.
TEST_F(NotifyTaskLife, StopWaitsForTheSignalsSentBeforeIt)
{
    EXPECT_TRUE(NotiRing::waitSignalsHandled(10)) << "no notification task: nothing to wait for";
    paramSet(pk::trapversion_, 1, "v1");
    paramSet(pk::trapusb, "on");
    const int id = startTask(new RecordingNotify(true, &traps));
    ASSERT_GT(id, 0);
    // Past its start: the start trap is out.
    ASSERT_TRUE(waitUntil([this] { return traps.counted() > 0; }));
    traps.taken();
    traps.acquireDelayMs = 150;
    for (int slot = 0; slot < 3; ++slot)
        if (NotiRing::post(evDevDisconnected, slot + 1, "usbsim", "Loopback", "", "frank"))
            NotiRing::signal(evDevDisconnected, -1);
    EXPECT_TRUE(NotiRing::waitSignalsHandled(3000));
    EXPECT_EQ(3u, traps.taken().size()) << "every release trap handed over";
    traps.acquireDelayMs = 0;
    EXPECT_TRUE(endAllTasks());
}

// ---- the daily status report ----

using DailyStatus = TaskFixture;

time_t at(int year, int month, int day, int hour, int minute)
{
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    return timegm(&t);
}

TEST_F(DailyStatus, SendsInsideItsWindowOnItsDays)
{
    struct Case {
        const char* day;
        int hour, tenMinutes;
        time_t now;
        bool sent;
    };
    // 2026-03-01 is a Sunday, 2026-03-03 a Tuesday.
    const Case cases[] = {
        {"al", 7, 3, at(2026, 3, 3, 7, 30), true},  {"al", 7, 3, at(2026, 3, 3, 7, 39), true},
        {"al", 7, 3, at(2026, 3, 3, 7, 29), false}, {"al", 7, 3, at(2026, 3, 3, 7, 40), false},
        {"al", 7, 3, at(2026, 3, 3, 8, 35), false}, {"su", 7, 0, at(2026, 3, 1, 7, 5), true},
        {"su", 7, 0, at(2026, 3, 2, 7, 5), false},  {"tu", 7, 0, at(2026, 3, 3, 7, 5), true},
        {"mo", 7, 0, at(2026, 3, 3, 7, 5), false},  {"al", 7, 0, at(2009, 12, 31, 7, 5), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.day) + " " + std::to_string(long(c.now)));
        paramSet(pk::notistat_d, c.day);
        paramSet(pk::notistat_h, std::to_string(c.hour).c_str());
        paramSet(pk::notistat_tm, std::to_string(c.tenMinutes).c_str());
        g_task.clear();
        RecordingNotify* n = new RecordingNotify(false, &traps);
        n->checkDailyStatus();  // reads the schedule only
        wallClockFix(c.now);
        n->checkDailyStatus();
        EXPECT_EQ(c.sent ? std::vector<uint32_t>{evDailyStatus} : std::vector<uint32_t>{},
                  g_task.mailsSeen());
        delete n;
    }
}

TEST_F(DailyStatus, OneReportPerWindowAndChangesAfterTheNextReport)
{
    paramSet(pk::notistat_d, "al");
    paramSet(pk::notistat_h, "7");
    paramSet(pk::notistat_tm, "3");
    RecordingNotify* n = new RecordingNotify(false, &traps);
    n->checkDailyStatus();
    paramSet(pk::notistat_h, "9");
    // Checks every 6 minutes (the first of a day at 00:03): the report at
    // 7 still goes out, the next one at 9; then only at 9.
    std::vector<int> reports;
    for (int day = 3; day <= 4; ++day)
        for (int minute = 3; minute < 24 * 60; minute += 6) {
            wallClockFix(at(2026, 3, day, 0, 0) + minute * 60);
            const size_t before = g_task.mailsSeen().size();
            n->checkDailyStatus();
            if (g_task.mailsSeen().size() > before)
                reports.push_back(day * 10000 + (minute / 60) * 100 + minute % 60);
        }
    EXPECT_EQ((std::vector<int>{30733, 30933, 40933}), reports);
    delete n;
}

}  // namespace
