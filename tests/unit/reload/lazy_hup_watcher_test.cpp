#include "lazy_hup_watcher.h"
#include "moni.h"
#include "../platform/board_fixture.h"
#include "param_access.h"
#include "supervisor.h"
#include "wallclock.h"

#include <gtest/gtest.h>
#include <glob.h>
#include <signal.h>

#include <sstream>

#include <atomic>
#include <ctime>

using namespace boardtest;

namespace {
std::atomic<int> g_reloads{0};
std::atomic<int> g_backups{0};
std::atomic<int> g_expiries{0};
std::atomic<bool> g_orderOk{true};
std::atomic<int64_t> g_ticks{0};

void reloadHook() { ++g_reloads; }
void backupHook() { ++g_backups; }
void expiryHook()
{
    if (g_expiries.load() >= g_backups.load())
        g_orderOk = false;
    ++g_expiries;
}
int64_t ticksHook() { return g_ticks; }

// Services in the start-up's order: the one with the key expiry starts
// before the one with the backup check, the mDNS responder's reload part
// in between.
ServiceRecord record(const char* name, void (*reload)(), void (*periodic)())
{
    ServiceRecord r;
    r.name = name;
    r.reload = reload;
    r.periodic = periodic;
    return r;
}
ServiceRecord g_keys = record("keys", nullptr, expiryHook);
ServiceRecord g_mdns = record("mdns", reloadHook, nullptr);
ServiceRecord g_backup = record("backup", nullptr, backupHook);
const ServiceList g_services = {&g_keys, &g_mdns, &g_backup};

LazyHUPwatcher* startWatcher(int periodMs)
{
    LazyHUPwatcher* w = new LazyHUPwatcher;
    w->periodMs = periodMs;
    w->services = &g_services;
    w->ticks = ticksHook;
    if (w->start(0x8000) < 0) {
        delete w;
        return nullptr;
    }
    return w;
}

PipeMsg wake = {0, 0, 0, 0};

// The text of every monitoring log file under root.
std::string monitorLog(const std::string& root)
{
    std::string all;
    glob_t g;
    if (glob((root + "/var/moni/monitor/*.log").c_str(), 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) {
            std::ifstream f(g.gl_pathv[i]);
            std::stringstream ss;
            ss << f.rdbuf();
            all += ss.str();
        }
        globfree(&g);
    }
    return all;
}

// Posts an empty message to wake the watcher and waits until that pass
// and the one after it began: the first pass has then ended.
bool fullPass(int id)
{
    for (int i = 0; i < 2; ++i) {
        int before = g_expiries;
        if (Task::postById(id, &wake) != 0)
            return false;
        if (!waitUntil([&] { return g_expiries > before; }, 3000))
            return false;
    }
    return true;
}

time_t utc(int year, int mon, int day, int hour, int min)
{
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = min;
    return timegm(&t);
}

// Reloads that reached the SNMP agent's task.
std::atomic<int> g_snmpHups{0};
class SnmpAgent : public Task {
public:
    SnmpAgent() : Task("NET-SNMPD") {}
    unsigned msgHdlr(PipeMsg* m) override
    {
        if (m->flags & PM_RELOAD)
            ++g_snmpHups;
        return 0;
    }
    void run() override
    {
        for (;;)
            wait(-1);
    }
};

class ReloadWatcherTest : public ::testing::Test {
protected:
    void start(const std::string& model)
    {
        root_ = makeRoot(model);
        startBoard();
    }
    void TearDown() override
    {
        if (id_ > 0)
            Task::postById(id_, &pmFIN);
        // Nothing of the watcher may outlive the test's process state.
        waitUntil([] { return Task::tasksAlive.load() == 0; }, 5000);
        removeRoot(root_);
    }
    std::string root_;
    int id_ = 0;
};
}  // namespace

// A watcher that stops in its message handler on a gate message until the
// test opens the gate: what the test posts meanwhile is queued behind the
// gate, however the machine schedules the test's thread.
constexpr int32_t kGate = 0x6a7e;
class GatedWatcher : public LazyHUPwatcher {
public:
    std::atomic<bool> open{false};
    std::atomic<bool> held{false};
    unsigned msgHdlr(PipeMsg* msg) override
    {
        if (msg->data1 == kGate) {
            held = true;
            while (!open)
                usleep(1000);
            return 0;
        }
        return LazyHUPwatcher::msgHdlr(msg);
    }
};

TEST_F(ReloadWatcherTest, TwoReloadsInOnePeriodRewriteTheResolverOnce)
{
    start("296");
    GatedWatcher* w = new GatedWatcher;
    w->periodMs = 700;
    w->ticks = ticksHook;
    ASSERT_GE(w->start(0x8000), 0);
    id_ = w->id();
    std::string resolv = root_ + "/etc/resolv.conf";
    PipeMsg gate = {0, 0, kGate, 0};
    Task::postById(id_, &gate);
    ASSERT_TRUE(waitUntil([&] { return w->held.load(); }, 5000));
    // Both reloads are queued before the watcher looks at its queue again.
    Task::postById(id_, &pmDoHUp);
    Task::postById(id_, &pmDoHUp);
    w->open = true;
    ASSERT_TRUE(waitUntil([&] { return access(resolv.c_str(), F_OK) == 0; }, 5000));
    unlink(resolv.c_str());
    // Two more periods: a reload left over would have rewritten it by then.
    usleep(2000000);
    EXPECT_NE(access(resolv.c_str(), F_OK), 0) << "a second rewrite";
}

// The reload parts (the mDNS responder's late start) run once per reload;
// whether the responder starts is its record's (MdnsResponder tests).
TEST_F(ReloadWatcherTest, ReloadRunsTheServicesReloadPartsOncePerReload)
{
    start("296");
    LazyHUPwatcher* w = startWatcher(200);
    ASSERT_NE(w, nullptr);
    id_ = w->id();
    usleep(600000);
    EXPECT_EQ(g_reloads, 0) << "a reload part without a reload";
    Task::postById(id_, &pmDoHUp);
    ASSERT_TRUE(waitUntil([] { return g_reloads == 1; }, 3000));
    Task::postById(id_, &pmDoHUp);
    ASSERT_TRUE(waitUntil([] { return g_reloads == 2; }, 3000));
    usleep(600000);
    EXPECT_EQ(g_reloads, 2);
}

struct DutyCase {
    const char* model;
    bool duties;
};

class ReloadWatcherDuties : public ReloadWatcherTest, public ::testing::WithParamInterface<DutyCase> {};

TEST_P(ReloadWatcherDuties, BackupThenKeyExpiryOnEachPass)
{
    start(GetParam().model);
    LazyHUPwatcher* w = startWatcher(100);
    ASSERT_NE(w, nullptr);
    id_ = w->id();
    if (GetParam().duties) {
        // Three passes of 100 ms each; a busy machine may take longer.
        EXPECT_TRUE(waitUntil([] { return g_backups >= 3 && g_expiries >= 3; }, 10000));
        EXPECT_LE(g_backups - g_expiries, 1);
        EXPECT_TRUE(g_orderOk) << "key expiry ran before the backup check";
    } else {
        usleep(700000);
        EXPECT_EQ(g_backups, 0);
        EXPECT_EQ(g_expiries, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, ReloadWatcherDuties,
                         ::testing::Values(DutyCase{"287", true}, DutyCase{"294", true}, DutyCase{"295", true},
                                           DutyCase{"307", true}, DutyCase{"296", false}),
                         [](const ::testing::TestParamInfo<DutyCase>& i) {
                             return std::string("model") + i.param.model;
                         });

// Daily restart and SNMP restart: the watcher runs in a child (a restart
// starts the shutdown), on model 295 so that each pass shows in the duty
// hooks; the clocks are stepped and each step gets a full pass.
namespace {
struct Step {
    time_t wall;
    int64_t ticks;
};

// The process started at 03:10 on 2026-03-10: ticks follow the wall clock.
const time_t kStart = utc(2026, 3, 10, 3, 10);
Step at(time_t wall)
{
    return {wall, int64_t(wall - kStart) * 100};
}
}  // namespace

TEST(ReloadWatcherDaily, RestartWaitsForTheNextNightAfterAStartInTheHour)
{
    std::string root = makeRoot("295");
    EXPECT_CHILD_PASSES(inChild([root] {
        Checks check;
        signal(SIGTERM, SIG_IGN);
        startBoard();
        monilog.init();
        paramSet(pk::dailyrestart, "3");
        paramSet(pk::monitoring, "on");
        paramSet(pk::moniflags, "3");
        wallClockFix(kStart);
        LazyHUPwatcher* w = startWatcher(60000);
        int id = w->id();
        const time_t quiet[] = {kStart, kStart + 40 * 60, kStart + 61 * 60, kStart + 62 * 60, kStart + 8 * 3600,
                                utc(2026, 3, 11, 2, 59)};
        for (time_t t : quiet) {
            Step s = at(t);
            wallClockFix(s.wall);
            g_ticks = s.ticks;
            check(fullPass(id), "pass at " + std::to_string(t - kStart) + " s");
            check(shutDowns == 0 && Task::global_return == 0, "no restart at " + std::to_string(t - kStart) + " s");
        }
        Step s = at(utc(2026, 3, 11, 3, 0));
        wallClockFix(s.wall);
        g_ticks = s.ticks;
        Task::postById(id, &wake);
        check(waitUntil([] { return shutDowns.load() == 1; }, 5000), "restart at 03:00 the next night");
        check(Task::global_return == 2, "exit code 2");
        check(waitUntil([id] { return Task::postById(id, &wake) != 0; }, 2000), "the watcher ended");
        check(monitorLog(root).find("System will reboot initialized by dailyrestart (=3) parameter...") !=
                  std::string::npos,
              "log line");
        return check.failed;
    }));
    removeRoot(root);
}

struct SnmpCase {
    const char* name;
    const char* snmpv1;
    const char* snmpv3;
    int year;
    int64_t tickOffset;  // added to the ticks of every step
    int hupsFirstDay;
    int hupsSecondDay;
};

class ReloadWatcherSnmp : public ::testing::TestWithParam<SnmpCase> {};

TEST_P(ReloadWatcherSnmp, AgentRestartHour)
{
    const SnmpCase c = GetParam();
    std::string root = makeRoot("295");
    EXPECT_CHILD_PASSES(inChild([c] {
        Checks check;
        signal(SIGTERM, SIG_IGN);
        startBoard();
        paramSet(pk::dailyrestart, "24");
        paramSet(pk::snmprestart, "5");
        paramSet(pk::snmpv1, c.snmpv1);
        paramSet(pk::snmpv3, c.snmpv3);
        SnmpAgent* agent = new SnmpAgent;
        agent->start(0x8000);
        LazyHUPwatcher* w = startWatcher(60000);
        int id = w->id();
        const time_t start = utc(c.year, 3, 10, 0, 0);
        auto stepTo = [&](time_t t) {
            wallClockFix(t);
            g_ticks = int64_t(t - start) * 100 + c.tickOffset;
            check(fullPass(id), "pass");
        };
        stepTo(utc(c.year, 3, 10, 4, 30));
        stepTo(utc(c.year, 3, 10, 5, 0));
        stepTo(utc(c.year, 3, 10, 5, 30));
        stepTo(utc(c.year, 3, 10, 6, 0));
        usleep(100000);
        check(g_snmpHups == c.hupsFirstDay, "first day: " + std::to_string(g_snmpHups.load()) + " reloads");
        stepTo(utc(c.year, 3, 11, 5, 10));
        stepTo(utc(c.year, 3, 11, 5, 50));
        usleep(100000);
        check(g_snmpHups == c.hupsSecondDay, "second day: " + std::to_string(g_snmpHups.load()) + " reloads");
        check(shutDowns == 0, "no restart");
        return check.failed;
    }));
    removeRoot(root);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReloadWatcherSnmp,
    ::testing::Values(SnmpCase{"v3", "off", "on", 2026, 0, 1, 2}, SnmpCase{"v1", "on", "off", 2026, 0, 1, 2},
                      SnmpCase{"off", "off", "off", 2026, 0, 0, 0}, SnmpCase{"year2021", "on", "on", 2021, 0, 0, 0},
                      // The tick clock started only just before each step.
                      SnmpCase{"settling", "on", "on", 2026, -40 * 3600 * 100, 0, 0}),
    [](const ::testing::TestParamInfo<SnmpCase>& i) { return std::string(i.param.name); });
