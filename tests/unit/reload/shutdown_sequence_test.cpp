#include "shutdown.h"
#include "../platform/board_fixture.h"
#include "supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>

#include <atomic>
#include <cstring>

using namespace boardtest;

namespace {
int64_t nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Ends of the recording tasks, by the time they ended.
std::atomic<int> g_ended{0};
std::atomic<int64_t> g_endedAtMs{0};

// A task that waits on its pipe until PM_FIN ends it.
class Listener : public Task {
public:
    Listener() : Task("Listener") {}
    ~Listener() override
    {
        g_endedAtMs = nowMs();
        ++g_ended;
    }
    void run() override
    {
        for (;;)
            wait(-1);
    }
};

// A task that never reads its pipe: only a signal reaches it.
std::atomic<bool> g_deafRunning{false};
class Deaf : public Task {
public:
    Deaf() : Task("Deaf") {}
    void run() override
    {
        g_deafRunning = true;
        for (;;)
            usleep(10000);
    }
};

// Names of the tasks whose threads received SIGTERM.
constexpr int kMaxSignalled = 16;
std::atomic<const char*> g_signalled[kMaxSignalled];
std::atomic<int> g_signalCount{0};
void onTerm(int)
{
    int i = g_signalCount++;
    if (i < kMaxSignalled)
        g_signalled[i] = Task::currentName();
}

void catchTerm()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onTerm;
    sigaction(SIGTERM, &sa, nullptr);
}

template <class T> T* startTask()
{
    T* t = new T;
    if (t->start(0x8000) < 0) {
        delete t;
        return nullptr;
    }
    return t;
}

ShutDown* startShutDown(int delay)
{
    ShutDown* sd = new ShutDown;
    sd->delay = delay;
    if (sd->start(0x8000) < 0) {
        delete sd;
        return nullptr;
    }
    return sd;
}

class ShutDownTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = makeRoot("294");
        startBoard();
    }
    void TearDown() override { removeRoot(root_); }
    std::string root_;
};
}  // namespace

TEST_F(ShutDownTest, SecondShutDownOnlyCounts)
{
    EXPECT_CHILD_PASSES(inChild([] {
        Checks check;
        catchTerm();
        startTask<Listener>();
        startShutDown(0);
        startShutDown(0);
        check(waitUntil([] { return shutDowns.load() == 2; }, 5000), "both shutdowns counted");
        check(g_ended == 1, "the listener ended");
        // A task that starts after both have run is told nothing.
        startTask<Listener>();
        usleep(300000);
        check(g_ended == 1, "no second broadcast");
        check(shutDowns == 2, "shutDowns grew by 2");
        return check.failed;
    }));
}

// A service's step before the stop runs while every task still runs.
std::atomic<int> g_endedBeforeStop{-1};
void recordBeforeStop()
{
    g_endedBeforeStop = g_ended.load();
}

TEST_F(ShutDownTest, ServicesStepBeforeTheTasksAreToldToStop)
{
    EXPECT_CHILD_PASSES(inChild([] {
        Checks check;
        catchTerm();
        static ServiceRecord record = makeServiceRecord("recorder", nullptr);
        record.beforeStop = recordBeforeStop;
        static const ServiceList list = {&record};
        // The step belongs to a service that started.
        check(startServices(list), "the record started");
        ShutDown::services = &list;
        startTask<Listener>();
        startShutDown(0);
        check(waitUntil([] { return g_ended == 1; }, 5000), "the listener ended");
        check(g_endedBeforeStop == 0, "the step ran before any task was told to stop");
        return check.failed;
    }));
}

TEST_F(ShutDownTest, UrgentMessageCutsTheDelayShort)
{
    EXPECT_CHILD_PASSES(inChild([] {
        Checks check;
        catchTerm();
        startTask<Listener>();
        ShutDown* sd = startShutDown(3);
        int id = sd->id();
        usleep(500000);
        int64_t postedAt = nowMs();
        Task::postById(id, &pmDoHUp);
        check(waitUntil([] { return g_ended == 1; }, 5000), "the listener ended");
        int64_t after = g_endedAtMs - postedAt;
        check(after >= 0 && after < 1000, "PM_FIN within 1 s of the message, took " + std::to_string(after));
        return check.failed;
    }));
}

TEST_F(ShutDownTest, StragglersGetSigtermButNotTheShutDown)
{
    EXPECT_CHILD_PASSES(inChild([] {
        Checks check;
        catchTerm();
        startTask<Deaf>();
        waitUntil([] { return g_deafRunning.load(); }, 2000);
        startShutDown(0);
        check(waitUntil([] { return shutDowns.load() == 1; }, 5000), "shutdown ran");
        bool deaf = false, self = false;
        auto scan = [&] {
            int n = std::min(int(g_signalCount), kMaxSignalled);
            deaf = self = false;
            for (int i = 0; i < n; ++i) {
                const char* n = g_signalled[i];
                std::string name = n ? n : "";
                deaf |= name == "Deaf";
                self |= name == "ShutDown";
            }
            return deaf;
        };
        // The signal handler runs in the straggler's thread, a moment after
        // the shutdown counted itself.
        waitUntil(scan, 5000);
        usleep(100000);
        scan();
        check(deaf, "the task that ignored PM_FIN got SIGTERM");
        check(!self, "the shutdown thread got no SIGTERM");
        return check.failed;
    }));
}

TEST(ShutDownDisplay, ShowsRsAndHoldsIt)
{
    std::string root = makeRoot("295");
    EXPECT_CHILD_PASSES(inChild([] {
        Checks check;
        catchTerm();
        startBoard();
        gpio.probe();
        check(gpio.display != nullptr, "model 295 has a display");
        if (!gpio.display)
            return check.failed;
        SimGpioBoard::get().clearRequests();
        startShutDown(0);
        check(waitUntil([] { return shutDowns.load() == 1; }, 5000), "shutdown ran");
        std::vector<SimGpioRequest> shown = sent(GPIO_SHOW_DISPLAY);
        check(shown.size() == 1, "one display request");
        if (shown.size() == 1) {
            std::vector<int32_t> want = {int32_t('R' << 24 | 'S' << 8), 11, 15, 1, 200};
            check(shown[0].words == want, "RS with the hold and first blink preset");
        }
        gpio.display->show('A', 'B', 0);
        gpio.display->refresh();
        check(sent(GPIO_SHOW_DISPLAY).size() == 1, "later texts are ignored");
        check(SimGpioBoard::get().displayText() == "RS", "RS stays");
        return check.failed;
    }));
    removeRoot(root);
}
