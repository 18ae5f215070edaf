// The supervision loop between its passes: it sleeps until the next duty
// is due, so an idle appliance makes few passes, yet every duty keeps its
// time and every event (a shutdown request, a task's end, a new port power
// timer, a jump of the tick clock) is seen at once. Each scenario runs the
// loop in the main thread of a forked child on the simulated board.
#include "../platform/board_fixture.h"
#include "port_power.h"
#include "portpower.h"
#include "signals.h"
#include "supervision.h"
#include "supervision_duties.h"
#include "supervisor.h"
#include "task.h"
#include "ticks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Ends on its stop message (or never, when it ignores messages).
class Holder : public Task {
public:
    explicit Holder(bool ignoresStop) : Task("Holder"), ignoresStop_(ignoresStop) {}
    void run() override
    {
        for (;;) {
            if (ignoresStop_)
                usleep(10000);
            else
                wait(-1);
        }
    }

private:
    bool ignoresStop_;
};

Holder* startHolder(bool ignoresStop = false)
{
    auto* h = new Holder(ignoresStop);
    if (h->start(0) < 0)
        _exit(90);
    return h;
}

bool taskNamed(const char* name)
{
    bool found = false;
    Task::lockTable();
    for (Task* t : Task::tasks)
        found = found || (t && std::strcmp(t->name(), name) == 0);
    Task::unlockTable();
    return found;
}

std::vector<int64_t> g_beeps;
void recordBeep()
{
    g_beeps.push_back(getTicks());
}

class SupervisionLoop : public ::testing::Test {
protected:
    // The link is down in the test's namespace, so with "beepLnk" on each
    // run of the once-a-second duties beeps once: the beeps time them.
    void SetUp() override { root_ = boardtest::makeRoot("295", {"beepLnk = on"}); }
    void TearDown() override { boardtest::removeRoot(root_); }
    std::string root_;
};

TEST_F(SupervisionLoop, DutiesKeepTheirTicksWhileTheLoopSleeps)
{
    EXPECT_CHILD_PASSES(boardtest::inChild([] {
        boardtest::Checks check;
        boardtest::startBoard();
        supervisionDuties().beep = recordBeep;
        Holder* holder = startHolder();
        const int holderId = holder->id();
        std::atomic<bool> done{false};
        std::thread ender([&] {
            // Ends the holder after the fourth period.
            while (!done.load()) {
                usleep(5000);
                if (__atomic_load_n(&loopCount, __ATOMIC_RELAXED) > 0 && g_beeps.size() >= 4) {
                    Task::postById(holderId, &pmFIN);
                    return;
                }
            }
        });
        const int64_t reference = getTicks();
        supervise(reference);
        done = true;
        ender.join();
        check(g_beeps.size() >= 4, "four periods ran");
        int64_t last = reference;
        for (size_t i = 0; i < g_beeps.size() && i < 4; ++i) {
            const int64_t gap = g_beeps[i] - last;
            // Never early; late only by the duties' own time and the
            // wake-up of a loaded machine (a missed wake costs a period).
            check(gap >= 101 && gap <= 115, "period " + std::to_string(i) + " after " + std::to_string(gap) + " ticks");
            last = g_beeps[i];
        }
        // Polling passes would number in the thousands over 4 s.
        check(loopCount <= 40, "passes while idle: " + std::to_string(loopCount));
        return check.failed;
    }));
}

// What wakes the loop ahead of its next duty, and how soon it acts.
TEST_F(SupervisionLoop, EventsAreSeenAtOnce)
{
    struct Case {
        const char* what;
        bool straggler;      // the task ignores its stop message
        int64_t returnMs;    // the loop returns within this after the event's end
        // Runs in a helper thread while the loop sleeps; returns the number
        // of failed checks.
        int (*event)();
    };
    const Case cases[] = {
        {"the last task ends: the loop returns", false, 500,
         [] {
             // The holder is the only task: its end ends the loop.
             Task::postAll(&pmFIN);
             return 0;
         }},
        // The shutdown task ends the holder 1 s later and itself 1 s after.
        {"a shutdown request: the shutdown task starts", false, 3000,
         [] {
             const int64_t t0 = monotonicMs();
             ++shutDowns;
             boardtest::Checks check;
             check(boardtest::waitUntil([] { return taskNamed("ShutDown"); }, 2000), "shutdown task started");
             check(monotonicMs() - t0 < 500, "started after " + std::to_string(monotonicMs() - t0) + " ms");
             return check.failed;
         }},
        {"a port power cycle of 30 ticks: the port is on again on time", false, 500,
         [] {
             const int64_t t0 = getTicks();
             powerCyclePort(2, 30);
             boardtest::Checks check;
             check(boardtest::waitUntil([] { return portPowerTimer(2) == 0; }, 3000), "port on again");
             const int64_t took = getTicks() - t0;
             check(took >= 30 && took <= 40, "on again after " + std::to_string(took) + " ticks");
             Task::postAll(&pmFIN);
             return check.failed;
         }},
        {"a stop signal, then the clock jumps past the stop limit: the loop returns", true, 500,
         [] {
             stopSignalHandler(SIGTERM);
             usleep(50000);
             SimGpioBoard::get().advanceTicks(600);
             return 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_CHILD_PASSES(boardtest::inChild([&] {
            boardtest::Checks check;
            boardtest::startBoard();
            installSignalHandlers();
            installStopHandlers();
            supervisionDuties().beep = [] {};
            startHolder(c.straggler);
            std::atomic<int> failed{0};
            std::atomic<int64_t> eventAt{0};
            std::thread helper([&] {
                // The loop is asleep in its wait by now; its next period is
            // 0.7 s away, so an event it missed would show as late.
            usleep(300000);
                failed += c.event();
                eventAt = monotonicMs();
            });
            supervise(getTicks());
            const int64_t returned = monotonicMs();
            helper.join();
            check(failed.load() == 0, "checks in the helper");
            const int64_t after = returned - eventAt.load();
            check(after < c.returnMs, "returned " + std::to_string(after) + " ms after the event");
            return check.failed;
        }));
    }
}

}  // namespace
