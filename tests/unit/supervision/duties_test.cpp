// The supervision loop's housekeeping, period by period: load cadence, the
// status line, the link watch by model, the power-supply inputs and the
// link-loss power-off of model 294.
#include "../platform/board_fixture.h"
#include "duties_fixture.h"
#include "gpio.h"
#include "gpio_driver.h"
#include "notify.h"
#include "param_access.h"
#include "relay_event.h"
#include "sim_gpio.h"
#include "supervisor.h"
#include "task.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string calls(const std::vector<char>& v, size_t from) { return std::string(v.begin() + long(from), v.end()); }

// ---- Load cadence ----------------------------------------------------------

struct CadenceCase {
    const char* name;
    const char* span;
    std::vector<int> samplePeriods;  // in periods 1..13
};

class LoadCadence : public DutiesFixture, public ::testing::WithParamInterface<CadenceCase> {};

TEST_P(LoadCadence, SamplesInThePeriodsOfTheSpan)
{
    const CadenceCase& c = GetParam();
    start("287", {std::string("deltaload = ") + c.span});
    std::vector<int> sampled;
    for (int p = 1; p <= 13; ++p) {
        const size_t before = loadCalls.size();
        period();
        if (calls(loadCalls, before).find('S') != std::string::npos)
            sampled.push_back(p);
    }
    EXPECT_EQ(sampled, c.samplePeriods);
    EXPECT_EQ(std::count(loadCalls.begin(), loadCalls.end(), 'R'), 1) << "cleared once, at the first period";
}

INSTANTIATE_TEST_SUITE_P(Spans, LoadCadence,
                         ::testing::Values(CadenceCase{"OneHour", "1h", {1, 7, 13}},
                                           CadenceCase{"TenMinutes", "10m", {1, 3, 5, 7, 9, 11, 13}},
                                           CadenceCase{"Off", "---", {}}),
                         [](const auto& i) { return std::string(i.param.name); });

class LoadCadenceChange : public DutiesFixture {};

TEST_F(LoadCadenceChange, EveryChangeClearsTheHistoryAndTheNewSpanSamplesAtOnce)
{
    start("287", {"deltaload = 1h"});
    struct Step {
        const char* span;  // set before the period; null: unchanged
        const char* expect;
    };
    const Step steps[] = {
        {nullptr, "RS"}, {nullptr, ""}, {nullptr, ""}, {"---", "R"}, {nullptr, ""}, {nullptr, ""},
        {"1h", "RS"},    {nullptr, ""}, {"8h", "RS"},  {nullptr, ""},
    };
    int n = 0;
    for (const Step& s : steps) {
        ++n;
        if (s.span) {
            ASSERT_TRUE(paramSet(pk::deltaload, s.span));
        }
        const size_t before = loadCalls.size();
        period();
        EXPECT_EQ(calls(loadCalls, before), s.expect) << "period " << n;
    }
}

// ---- Status duty ------------------------------------------------------------

class StatusDuty : public DutiesFixture {};

TEST_F(StatusDuty, OneLineAfterMoreThan3000TicksAndTheStampMovesOnUnlogged)
{
    start("287", {"monitoring = on", "moniflags = 3"});
    loopCount = 42;
    shutDowns = 1;
    struct Step {
        int64_t now;
        const char* moniflags;  // set before the pass; null: unchanged
        size_t lines;           // status lines in the log after the pass
    };
    const Step steps[] = {
        {1000, nullptr, 0},  // the first pass takes the stamp
        {4000, nullptr, 0},  // 3000 ticks: not more
        {4001, nullptr, 1},  //
        {7002, "1", 1},      // due, not logged, stamp moves to 7002
        {9000, "3", 1},      // 1998 ticks since the stamp
        {10003, nullptr, 2},
    };
    for (const Step& s : steps) {
        if (s.moniflags) {
            ASSERT_TRUE(paramSet(pk::moniflags, s.moniflags));
        }
        duties.statusDuty(s.now);
        EXPECT_EQ(logLines("System status: ").size(), s.lines) << "at tick " << s.now;
    }
    const int live = countLiveTasks();
    const std::vector<std::string> lines = logLines("System status: ");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "System status: " + std::to_string(live) +
                            " threads are alive. Loop: 42. Shutdowns: 1 (1000,3001,100) 4001.");
    EXPECT_EQ(lines[1], "System status: " + std::to_string(live) +
                            " threads are alive. Loop: 42. Shutdowns: 1 (7002,3001,100) 10003.");
}

// ---- Link watch ---------------------------------------------------------------

struct LinkCase {
    const char* name;
    const char* model;
    std::vector<std::string> params;
    std::string cable;  // per period: 'i' in, 'o' out
    // Expected over all periods:
    std::vector<int> events;        // values of the link events in the ring
    std::vector<uint32_t> relays;   // relay codes
    std::vector<std::string> lines; // "down" / "up"
    std::vector<int> e5;            // per period: E5's queue flags, -1 not queued; empty: no display requests
    int beeps;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class LinkWatch : public DutiesFixture, public ::testing::WithParamInterface<LinkCase> {};

// Queued entries keep their blink flags.
constexpr int kE5Blinking = LedDisplay::BLINK1;

TEST_P(LinkWatch, EventsRelayLogDisplayAndBeep)
{
    const LinkCase& c = GetParam();
    std::vector<std::string> params = {"monitoring = on", "moniflags = 3"};
    params.insert(params.end(), c.params.begin(), c.params.end());
    start(c.model, params);
    std::vector<int> e5;
    for (char in : c.cable) {
        cable.in = in == 'i';
        period();
        e5.push_back(e5Flags());
    }
    EXPECT_EQ(linkEvents(), c.events);
    // Every accepted event is signalled once, with the value -1.
    std::vector<std::pair<uint32_t, int>> expectSignals(c.events.size(), {evNetLink, -1});
    EXPECT_EQ(signals(c.events.size()), expectSignals);
    EXPECT_EQ(relayEventCalls(), c.relays);
    std::vector<std::string> lines;
    for (const std::string& l : logLines("System status: network link is "))
        lines.push_back(l.substr(std::string("System status: network link is ").size()));
    std::vector<std::string> expectLines;
    for (const std::string& l : c.lines)
        expectLines.push_back(l + ".");
    EXPECT_EQ(lines, expectLines);
    if (c.e5.empty()) {
        EXPECT_TRUE(boardtest::sent(GPIO_SHOW_DISPLAY).empty()) << "no display requests";
    } else {
        EXPECT_EQ(e5, c.e5);
    }
    EXPECT_EQ(beeps, c.beeps);
}

INSTANTIATE_TEST_SUITE_P(
    Models, LinkWatch,
    ::testing::Values(
        // Both PHYs report the link: 17, the start value of 295.
        LinkCase{"Model295CableOutAndIn", "295", {"disp_lnk = on"}, "ioi", {0, 17}, {RELAY_NET_DOWN, RELAY_NET_UP},
                 {"down", "up"}, {-1, kE5Blinking, -1}, 0},
        LinkCase{"Model295DisplayRuleOff", "295", {"disp_lnk = off"}, "ioi", {0, 17},
                 {RELAY_NET_DOWN, RELAY_NET_UP}, {"down", "up"}, {-1, -1, -1}, 0},
        LinkCase{"Model295BeepsWhileTheLinkIsDown", "295", {"beepLnk = on"}, "iooi", {0, 17},
                 {RELAY_NET_DOWN, RELAY_NET_UP}, {"down", "up"}, {-1, kE5Blinking, kE5Blinking, -1}, 2},
        // One PHY: 16, the start value of the other models.
        LinkCase{"Model287WithoutDisplay", "287", {}, "ioi", {0, 16}, {RELAY_NET_DOWN, RELAY_NET_UP},
                 {"down", "up"}, {}, 0},
        // 16 differs from 278's start value: the first period reports the
        // link as up, and up it is: no beep. (Only 295's hardware drives
        // the display.)
        LinkCase{"Model278LinkUpIsFullyUp", "278", {"beepLnk = on", "disp_lnk = on"}, "ii", {16}, {RELAY_NET_UP},
                 {"up"}, {}, 0},
        LinkCase{"Model278CableOut", "278", {"beepLnk = on", "disp_lnk = on"}, "io", {16, 0},
                 {RELAY_NET_UP, RELAY_NET_DOWN}, {"up", "down"}, {}, 1},
        // Wi-Fi in use: the Ethernet link is not watched.
        LinkCase{"WifiOnNoLinkEvents", "306", {"wifi = on"}, "ioi", {}, {}, {}, {}, 0}),
    [](const auto& i) { return std::string(i.param.name); });

class LinkWatchNotifications : public DutiesFixture {};

TEST_F(LinkWatchNotifications, OffMeansNoEventAndNoSignalButTheRestGoesOn)
{
    start("287", {"monitoring = on", "moniflags = 3"});
    noti = nullptr;
    cable.in = false;
    period();
    EXPECT_TRUE(linkEvents().empty());
    EXPECT_TRUE(signals(0).empty());
    EXPECT_EQ(relayEventCalls(), std::vector<uint32_t>{RELAY_NET_DOWN});
    EXPECT_EQ(logLines("System status: network link is ").size(), 1u);
}

// ---- Power-supply inputs ------------------------------------------------------

struct InputStep {
    int status;  // the board's status bits; -1: the request fails
    std::vector<uint32_t> relays;
};

struct InputCase {
    const char* name;
    const char* relayCtrl;
    std::vector<InputStep> steps;
    bool requested;  // status requests in the board's log
};

void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class PowerInputs : public DutiesFixture, public ::testing::WithParamInterface<InputCase> {};

TEST_P(PowerInputs, RelayCodesForEachChange)
{
    const InputCase& c = GetParam();
    start("287", {std::string("relay_ctrl = ") + c.relayCtrl});
    int n = 0;
    for (const InputStep& s : c.steps) {
        ++n;
        if (s.status < 0) {
            gpio.close();
        } else {
            SimGpioBoard::get().setStatus(uint32_t(s.status));
        }
        relayEventCallsReset();
        period();
        EXPECT_EQ(relayEventCalls(), s.relays) << "step " << n;
        if (s.status < 0) {
            ASSERT_TRUE(gpio.open());
        }
    }
    EXPECT_EQ(!boardtest::sent(GPIO_GET_STATUS).empty(), c.requested);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PowerInputs,
    ::testing::Values(
        InputCase{"Supply1", "eve", {{0, {}}, {1, {RELAY_PWR1_DOWN}}, {1, {}}, {0, {RELAY_PWR1_UP}}}, true},
        InputCase{"Supply2", "eve", {{2, {RELAY_PWR2_DOWN}}, {0, {RELAY_PWR2_UP}}}, true},
        // The fan bit is no supply input.
        InputCase{"BothAtOnceFanIgnored",
                  "eve",
                  {{7, {RELAY_PWR1_DOWN, RELAY_PWR2_DOWN}}, {4, {RELAY_PWR1_UP, RELAY_PWR2_UP}}},
                  true},
        InputCase{"FailedRequestAfterASetBitIsAChange", "eve", {{1, {RELAY_PWR1_DOWN}}, {-1, {RELAY_PWR1_UP}}},
                  true},
        InputCase{"UserDrivenRelayReadsNothing", "fix", {{1, {}}, {0, {}}}, false}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- Model 294: no link for too long powers off -------------------------------

struct LossCase {
    const char* name;
    int64_t firstWait;   // ticks after the loss before a period
    bool cableBack;      // cable in again before the last period
    int64_t secondWait;  // then ticks before the last period
    int exitCode;
    int shutdowns;
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class LinkLoss294 : public DutiesFixture, public ::testing::WithParamInterface<LossCase> {};

TEST_P(LinkLoss294, ExitCodeAndShutdown)
{
    const LossCase& c = GetParam();
    start("294");
    period();  // link present: 16, no change
    cable.in = false;
    period();  // lost: armed
    SimGpioBoard::get().advanceTicks(c.firstWait);
    period();
    if (c.cableBack) {
        cable.in = true;
        period();
    }
    SimGpioBoard::get().advanceTicks(c.secondWait);
    period();
    EXPECT_EQ(Task::global_return, c.exitCode);
    EXPECT_EQ(shutDowns.load(), c.shutdowns);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkLoss294,
    ::testing::Values(LossCase{"After78000Ticks", 77900, false, 101, 3, 1},
                      LossCase{"NotBefore", 77900, false, 0, 0, 0},
                      LossCase{"OnceOnly", 78001, false, 78001, 3, 1},
                      LossCase{"LinkBackDisarms", 77900, true, 200, 0, 0}),
    [](const auto& i) { return std::string(i.param.name); });

class LinkLossOtherModels : public DutiesFixture {};

TEST_F(LinkLossOtherModels, NeverPowerOff)
{
    start("287");
    cable.in = false;
    period();
    SimGpioBoard::get().advanceTicks(80000);
    period();
    EXPECT_EQ(Task::global_return, 0);
    EXPECT_EQ(shutDowns.load(), 0);
}

// ---- Fully up ------------------------------------------------------------------

struct FullyUpCase {
    uint32_t model, hwMajor;
    unsigned state;
    bool up;
};

TEST(LinkFullyUp, ByModel)
{
    const FullyUpCase cases[] = {
        {295, 1, 17, true},  {295, 1, 16, false}, {295, 1, 1, false},  {295, 1, 0, false},
        {295, 2, 18, true},  {295, 2, 33, true},  {295, 2, 17, false}, {295, 3, 18, true},
        {295, 2, 0, false},  {278, 1, 16, true},  {278, 1, 17, true},  {278, 1, 0, false},
        {287, 1, 16, true},  {294, 2, 1, true},   {294, 1, 0, false},
    };
    for (const FullyUpCase& c : cases)
        EXPECT_EQ(linkFullyUp(c.model, c.hwMajor, c.state), c.up)
            << "model " << c.model << " hw " << c.hwMajor << " state " << c.state;
}

}  // namespace
