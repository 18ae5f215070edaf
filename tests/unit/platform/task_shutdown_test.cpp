/*
 * Checks ShutDown tasks against Waiter tasks that block in wait(-1) and count the messages their
 * handler sees. The first ShutDown started must bring the live-task count to zero and set
 * shutDowns to 1. A later one only raises shutDowns and leaves a newly started waiter running and
 * untouched. An urgent HUP posted to a ShutDown whose delay is 3 must end the tasks within 1.5 s.
 */
#include "shutdown.h"
#include "supervisor.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

namespace {
using Clock = std::chrono::steady_clock;

class Waiter : public Task {
public:
    explicit Waiter(std::atomic<int>* handled) : Task("Waiter"), handled_(handled) {}
    void run() override
    {
        for (;;)
            wait(-1);
    }
    unsigned msgHdlr(PipeMsg* m) override
    {
        ++*handled_;
        return m->flags;
    }

private:
    std::atomic<int>* handled_;
};

template <class P> bool waitUntil(P pred, int ms = 5000)
{
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (Clock::now() > end)
            return false;
        usleep(5000);
    }
    return true;
}

// A no-op SIGTERM handler installed by SetUp, so a SIGTERM reaching the process runs this instead
// of its default action of ending the test binary.
void onTerm(int) {}

class TaskShutDown : public ::testing::Test {
protected:
    void SetUp() override { signal(SIGTERM, onTerm); }
    void TearDown() override
    {
        Task::postAll(&pmFIN);
        EXPECT_TRUE(waitUntil([] { return Task::tasksAlive.load() == 0; }));
    }
    std::atomic<int> handled{0};
};

TEST_F(TaskShutDown, FirstStopsEveryTaskLaterOnesOnlyCount)
{
    (new Waiter(&handled))->start(0x8000);
    ShutDown* first = new ShutDown;
    first->start(0x8000);
    ASSERT_TRUE(waitUntil([] { return Task::tasksAlive.load() == 0; }));
    EXPECT_EQ(shutDowns.load(), 1);

    Waiter* second = new Waiter(&handled);
    second->start(0x8000);
    (new ShutDown)->start(0x8000);
    ASSERT_TRUE(waitUntil([] { return shutDowns.load() == 2; }));
    // Gives the second ShutDown time to act on the waiter, if it were going to, before checking
    // the waiter is still alive and its handler never ran.
    usleep(100000);
    EXPECT_EQ(Task::tasksAlive.load(), 1);  // the second waiter was not told
    EXPECT_EQ(handled.load(), 0);
}

TEST_F(TaskShutDown, UrgentMessageCutsTheDelay)
{
    (new Waiter(&handled))->start(0x8000);
    ShutDown* sd = new ShutDown;
    sd->delay = 3;
    int id = sd->start(0x8000);
    auto t0 = Clock::now();
    usleep(200000);
    Task::postById(id, &pmDoHUp);
    ASSERT_TRUE(waitUntil([] { return Task::tasksAlive.load() <= 1; }));
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1500));
}
}  // namespace
