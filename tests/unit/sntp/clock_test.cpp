// Setting the clock: the kernel side (its failure path only: this machine's
// clock is never stepped), the simulated side with the wall clock following
// it, and the time task's part after a reply: ntp_done, the tick jump.
#include "bootp.h"
#include "ntp.h"
#include "param_access.h"
#include "sim_clock.h"
#include "sim_gpio.h"
#include "simboard.h"
#include "sntp_fixture.h"
#include "system_clock.h"
#include "timetext.h"
#include "wallclock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <vector>

namespace {
using namespace sntptest;

// CLOCK_REALTIME minus CLOCK_MONOTONIC in milliseconds: moves only when
// someone steps the machine's clock.
int64_t realMinusMonotonicMs()
{
    timespec r, m;
    clock_gettime(CLOCK_REALTIME, &r);
    clock_gettime(CLOCK_MONOTONIC, &m);
    return (int64_t(r.tv_sec) - m.tv_sec) * 1000 + (r.tv_nsec - m.tv_nsec) / 1000000;
}

TEST(SystemClock, KernelSideRefusesAMillionMicroseconds)
{
    const int64_t before = realMinusMonotonicMs();
    // Today's second: even a clock that took it would hardly move.
    errno = 0;
    EXPECT_EQ(kernelSystemClock().setTime(int64_t(time(nullptr)), 1000000), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_LT(std::llabs(realMinusMonotonicMs() - before), 50);
}

class SystemClockSim : public ::testing::Test {
protected:
    void TearDown() override { setWallClockOffset(0); }
    SimRoot root;
};

TEST_F(SystemClockSim, BoardChoiceInstallsTheSimulatedClock)
{
    EXPECT_EQ(&systemClock(), &simSystemClock());
    setenv("APPLIANCE_SIM", "0", 1);
    reloadSimBoard();
    EXPECT_EQ(&systemClock(), &kernelSystemClock());
}

TEST_F(SystemClockSim, RecordsEverySettingAndTheWallClockFollows)
{
    const int64_t before = realMinusMonotonicMs();
    ASSERT_EQ(systemClock().setTime(1660503872, 0), 0);
    EXPECT_LE(std::llabs(int64_t(wallNow()) - 1660503872), 1);
    char text[20];
    dateTimeText(wallNow(), text);
    EXPECT_EQ(std::string(text).substr(0, 18), "2022-08-14 19:04:3");  // TZ=UTC in the tests
    ASSERT_EQ(systemClock().setTime(2085978495, 999999), 0);
    EXPECT_LE(std::llabs(int64_t(wallNow()) - 2085978496), 1);

    const std::vector<SimClockSet> sets = readSimClockRecord(simPath("clock"));
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].seconds, 1660503872);
    EXPECT_EQ(sets[0].microseconds, 0);
    EXPECT_EQ(sets[1].seconds, 2085978495);
    EXPECT_EQ(sets[1].microseconds, 999999);
    EXPECT_LE(sets[0].ticks, sets[1].ticks);
    // The machine's clock stayed where it was.
    EXPECT_LT(std::llabs(realMinusMonotonicMs() - before), 50);
}

// The simulated clock reads the second it was set to at once, whatever
// fraction of the machine's second the setting came in (as the box's
// clock, set with 0 microseconds, does).
class TimePageExact : public SystemClockSim {};

TEST_F(TimePageExact, WallClockReadsTheSecondItWasSetTo)
{
    for (const long phaseMs : {100L, 600L, 900L}) {
        SCOPED_TRACE(phaseMs);
        // Into the wanted part of the machine's second.
        timespec now;
        do {
            clock_gettime(CLOCK_REALTIME, &now);
        } while (now.tv_nsec / 1000000 < phaseMs || now.tv_nsec / 1000000 > phaseMs + 20);
        const int64_t set = 1751364000;
        ASSERT_EQ(systemClock().setTime(set, 0), 0);
        EXPECT_EQ(int64_t(wallNow()), set);
    }
}

TEST_F(SystemClockSim, RefusedSettingChangesNothing)
{
    ASSERT_EQ(systemClock().setTime(1660503872, 0), 0);
    const time_t wall = wallNow();
    errno = 0;
    EXPECT_EQ(systemClock().setTime(1000, 1000000), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_LE(std::llabs(int64_t(wallNow() - wall)), 1);
    EXPECT_EQ(readSimClockRecord(simPath("clock")).size(), 1u);
}

// The clock double of the time task's tests: records the settings; a tick
// jump happens inside the setting, as the box's tick clock may do.
class RecordingClock : public SystemClock {
public:
    int setTime(int64_t seconds, long microseconds) override
    {
        calls.push_back({seconds, microseconds});
        if (fail) {
            errno = EPERM;
            return -1;
        }
        if (jump)
            SimGpioBoard::get().advanceTicks(jump);
        return 0;
    }
    struct Call {
        int64_t seconds;
        long microseconds;
    };
    std::vector<Call> calls;
    bool fail = false;
    int64_t jump = 0;
};

struct ShiftCase {
    const char* what;
    int64_t jump;
    bool fail;
};

class ClockShift : public ::testing::TestWithParam<ShiftCase> {
protected:
    void SetUp() override
    {
        setSystemClock(&clock);
        for (int i = 0; i < 2; ++i) {
            auto* t = new IdleTask;
            ASSERT_GT(t->start(0), 0);
            idle.push_back(t);
        }
    }
    void TearDown() override
    {
        endAllTasks();
        setSystemClock(nullptr);
    }
    SimRoot root;
    RecordingClock clock;
    std::vector<Task*> idle;
};

TEST_P(ClockShift, SettingTheTimeMovesWhatCountsTicks)
{
    const ShiftCase& c = GetParam();
    SCOPED_TRACE(c.what);
    clock.jump = c.jump;
    clock.fail = c.fail;
    SimGpioBoard::get().advanceTicks(10000);
    std::vector<int64_t> starts;
    ASSERT_TRUE(Task::lockTable());
    for (Task* t : idle)
        starts.push_back(t->startTicks());
    Task::unlockTable();
    Bootp::leaseAt.store(1234);
    // Never reset in this process: the millisecond clock counts from 1970.
    const int64_t msBefore = msClock(0);
    ASSERT_GT(msBefore, 1000000000000LL);

    NTP* ntp = new NTP(nullptr);
    ntp->now = {1660503872, 0};
    // The ticks go on while the time is set: what they moved besides the
    // jump (a busy machine may hold the call for a tick or more) counts in
    // the shift too.
    const auto called = std::chrono::steady_clock::now();
    const int rc = ntp->setSystemTime();
    const int64_t slack =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - called).count() /
            10 +
        1;
    delete ntp;

    ASSERT_EQ(clock.calls.size(), 1u);
    EXPECT_EQ(clock.calls[0].seconds, 1660503872);
    EXPECT_EQ(clock.calls[0].microseconds, 0);
    EXPECT_EQ(rc, c.fail ? -1 : 0);
    const int64_t shift = c.fail ? 0 : c.jump;
    const int64_t over = c.fail ? 0 : slack;  // a failed set shifts nothing at all
    ASSERT_TRUE(Task::lockTable());
    for (size_t i = 0; i < idle.size(); ++i) {
        EXPECT_GE(idle[i]->startTicks(), starts[i] + shift);
        EXPECT_LE(idle[i]->startTicks(), starts[i] + shift + over);
    }
    Task::unlockTable();
    EXPECT_GE(Bootp::leaseAt.load(), 1234 + shift);
    EXPECT_LE(Bootp::leaseAt.load(), 1234 + shift + over);
    // A jump (what the ticks moved) starts the millisecond clock's second
    // anew.
    if (Bootp::leaseAt.load() != 1234)
        EXPECT_LT(msClock(0), 5000);
    else
        EXPECT_GE(msClock(0), msBefore);
    // The time was taken: ntp_done is on and in the saved file.
    EXPECT_EQ(paramOn(pk::ntp_done), !c.fail);
    const std::string saved = root.read("etc/params.dat");
    if (c.fail)
        EXPECT_EQ(saved.find("ntp_done"), std::string::npos);
    else
        EXPECT_NE(saved.find("ntp_done = on"), std::string::npos) << saved;
}

INSTANTIATE_TEST_SUITE_P(Cases, ClockShift,
                         ::testing::Values(ShiftCase{"ticks jump by +500", 500, false},
                                           ShiftCase{"ticks jump back by 300", -300, false},
                                           ShiftCase{"no jump", 0, false},
                                           ShiftCase{"setting refused", 500, true}));
}  // namespace
