/*
 * Tests relayEvent, which takes an event code and decides from relay_ctrl and the relay_eve_* or
 * relay_stat_* parameters whether to switch the relay line. It also keeps the events seen in
 * relay_eves, stamps the code's row in relayMsgs and records every call. The fixture builds a
 * board root and applies the parameters. It then clears the request log, the stamps and the call
 * record and pins the wall clock, so every step sees only its own effects. relaySwitches reads the
 * relay state back from the board's log, and one test runs eight threads to check that switches do
 * not interleave.
 */
#include "relay_event.h"

#include "board_fixture.h"
#include "param_access.h"
#include "ticks.h"
#include "wallclock.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {
using namespace boardtest;

// A wall clock value that relayEvent treats as set, so stamps are epoch seconds. kUnsetClock is
// one it treats as unset, so stamps become seconds since the tick clock started.
constexpr time_t kSetClock = 1765710000;   // December 2025
constexpr time_t kUnsetClock = 1420070400; // 1 January 2015

// The relay switches the simulated board made, in order: "on" or "off"
// (the relay line is active low).
std::vector<std::string> relaySwitches()
{
    std::vector<std::string> out;
    for (const SimGpioRequest& r : SimGpioBoard::get().requests()) {
        // Line bit 29 is the relay, and any other request is skipped.
        if (r.words.empty() || r.words[0] != (1 << 29))
            continue;
        if (r.request == GPIO_LINE_OFF)
            out.push_back("on");
        else if (r.request == GPIO_LINE_ON)
            out.push_back("off");
    }
    return out;
}

// Codes whose row in relayMsgs carries a time.
std::vector<uint32_t> stampedRows()
{
    std::vector<uint32_t> out;
    // relayMsgs ends at a row whose code is 0.
    for (RelayMsg* m = relayMsgs; m->code; ++m)
        if (m->time.load())
            out.push_back(m->code);
    return out;
}

void clearStamps()
{
    for (RelayMsg* m = relayMsgs; m->code; ++m)
        m->time.store(0);
}

class RelayEventTest : public ::testing::Test {
protected:
    void start(const std::string& model, const std::vector<std::pair<const char*, const char*>>& params)
    {
        root_ = makeRoot(model);
        startBoard();
        for (const auto& kv : params)
            ASSERT_TRUE(paramSet(kv.first, kv.second)) << kv.first << "=" << kv.second;
        SimGpioBoard::get().clearRequests();
        clearStamps();
        relayEventCallsReset();
        // The clock is pinned last, after the parameters and clears, so every case starts from the
        // same time.
        wallClockFix(kSetClock);
    }
    void TearDown() override
    {
        // Releases the pinned clock before the root is removed.
        wallClockRelease();
        removeRoot(root_);
    }
    std::string root_;
};

// One code sent, what it must return, switch and stamp.
struct Step {
    uint32_t code;
    uint32_t returns;
    const char* switched;  // "on", "off" or "" (nothing)
    bool stamps;
};

// evesAfter is the expected relay_eves after the last step.
struct RelayCase {
    const char* name;
    const char* model;
    std::vector<std::pair<const char*, const char*>> params;
    std::vector<Step> steps;
    int32_t evesAfter;
};

// Worked case EveOnlyEverSwitchesOn: RESTART returns 0x1 and switches on, SD_IN changes nothing,
// and SD_OUT adds 0x200 to give 0x201 and sends "on" again. In eve mode no step switches off.
// StatNetoffFollowsTheLink switches off on NET_UP, which returns 0x4. Without the relay feature,
// model 294 switches nothing and keeps relay_eves at 0.
const RelayCase kRelayCases[] = {
    {"FixSwitchesNothing", "287", {{"relay_ctrl", "fix"}, {"relay_eve_net", "netoff"}, {"relay_stat_net", "netoff"}},
     {{RELAY_NET_DOWN, 0, "", false}, {RELAY_NET_UP, 0, "", false}, {RELAY_USB1_IN, 0, "", false}},
     0},
    {"EveNetoffLinkDownOnly", "287", {{"relay_ctrl", "eve"}, {"relay_eve_net", "netoff"}},
     {{RELAY_NET_DOWN, 0x2, "on", true}, {RELAY_NET_UP, 0x2, "", false}},
     0x2},
    {"EveOnlyEverSwitchesOn", "287", {{"relay_ctrl", "eve"}, {"relay_eve_start", "warm"}, {"relay_eve_sd", "sdout"}},
     {{RELAY_RESTART, 0x1, "on", true}, {RELAY_SD_IN, 0x1, "", false}, {RELAY_SD_OUT, 0x201, "on", true}},
     0x201},
    {"EveAnyPortActsOnBoth", "287", {{"relay_ctrl", "eve"}, {"relay_eve_ucon", "any"}},
     {{RELAY_USB1_IN, 0x1000, "on", true}, {RELAY_USBN_IN, 0x11000, "on", true}, {RELAY_USB1_OUT, 0x11000, "", false}},
     0x11000},
    {"EvePowerTriggers", "287", {{"relay_ctrl", "eve"}, {"relay_eve_1pwr", "pwroff"}, {"relay_eve_2pwr", "pwron"}},
     {{RELAY_PWR1_UP, 0, "", false}, {RELAY_PWR1_DOWN, 0x40, "on", true}, {RELAY_PWR2_UP, 0x60, "on", true},
      {RELAY_PWR2_DOWN, 0x60, "", false}},
     0x60},
    {"StatNetoffFollowsTheLink", "287", {{"relay_ctrl", "stat"}, {"relay_stat_net", "netoff"}},
     {{RELAY_NET_DOWN, 0x2, "on", true}, {RELAY_NET_UP, 0x4, "off", true}, {RELAY_NET_DOWN, 0x2, "on", true}},
     0x2},
    {"StatPort2IgnoresPort1", "287", {{"relay_ctrl", "stat"}, {"relay_stat_uact", "2"}},
     {{RELAY_USB1_ACT, 0, "", false}, {RELAY_USBN_ACT, 0x40000, "on", true}, {RELAY_USB1_DEACT, 0x40000, "", false}},
     0x40000},
    {"StatDeactivationSwitchesOff", "287", {{"relay_ctrl", "stat"}, {"relay_stat_uact", "1"}},
     {{RELAY_USB1_ACT, 0x4000, "on", true}, {RELAY_USB1_DEACT, 0x8000, "off", true}},
     0x8000},
    {"SameCodeTwiceSwitchesOnce", "287", {{"relay_ctrl", "stat"}, {"relay_stat_ucon", "any"}},
     {{RELAY_USBN_IN, 0x10000, "on", true}, {RELAY_USBN_IN, 0x10000, "", false}},
     0x10000},
    {"UnknownCodeKeepsTheState", "287", {{"relay_ctrl", "eve"}, {"relay_eve_net", "netoff"}},
     {{RELAY_NET_DOWN, 0x2, "on", true}, {0x800, 0x2, "", false}, {0, 0x2, "", false}, {0x80000000u, 0x2, "", false}},
     0x2},
    {"UnknownCodeInStat", "287", {{"relay_ctrl", "stat"}, {"relay_stat_net", "netoff"}},
     {{RELAY_NET_DOWN, 0x2, "on", true}, {RELAY_RESTART, 0x2, "", false}, {RELAY_SD_IN, 0x2, "", false}},
     0x2},
    {"WithoutTheRelayFeature", "294", {{"relay_ctrl", "eve"}, {"relay_eve_net", "netoff"}},
     {{RELAY_NET_DOWN, 0, "", false}, {RELAY_USB1_IN, 0, "", false}},
     0},
};

class RelayEventSwitching : public RelayEventTest, public ::testing::WithParamInterface<RelayCase> {};

// Each step starts from a cleared log and cleared stamps, so it checks only its own switch, at
// most one, and only its own row's stamp.
TEST_P(RelayEventSwitching, FollowsTheConfiguredEvents)
{
    const RelayCase& c = GetParam();
    start(c.model, c.params);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        SimGpioBoard::get().clearRequests();
        clearStamps();
        EXPECT_EQ(relayEvent(s.code), s.returns);
        std::vector<std::string> want;
        if (*s.switched)
            want.push_back(s.switched);
        EXPECT_EQ(relaySwitches(), want);
        EXPECT_EQ(stampedRows(), s.stamps ? std::vector<uint32_t>{s.code} : std::vector<uint32_t>{});
    }
    EXPECT_EQ(paramInt(pk::relay_eves), c.evesAfter);
}

INSTANTIATE_TEST_SUITE_P(RelayEvent, RelayEventSwitching, ::testing::ValuesIn(kRelayCases),
                         [](const ::testing::TestParamInfo<RelayCase>& i) { return std::string(i.param.name); });

using RelayEventStamp = RelayEventTest;

TEST_F(RelayEventStamp, SetClockGivesEpochSeconds)
{
    start("287", {{"relay_ctrl", "eve"}, {"relay_eve_net", "netoff"}});
    relayEvent(RELAY_NET_DOWN);
    // NET_DOWN's row is relayMsgs[1]. With the set clock its stamp is kSetClock itself.
    EXPECT_EQ(relayMsgs[1].code, RELAY_NET_DOWN);
    EXPECT_EQ(relayMsgs[1].time.load(), uint32_t(kSetClock));
}

TEST_F(RelayEventStamp, UnsetClockGivesSecondsSinceStart)
{
    start("287", {{"relay_ctrl", "eve"}, {"relay_eve_net", "netoff"}});
    // With the unset clock the stamp is ticks/100. Advancing 12345 ticks puts it at 123 s or more,
    // and it must lie between readings taken just before and just after the call.
    wallClockFix(kUnsetClock);
    gpio.resetTickClock();
    getTicks();
    SimGpioBoard::get().advanceTicks(12345);  // 123 s on
    uint32_t before = uint32_t(getTicks() / 100);
    relayEvent(RELAY_NET_DOWN);
    uint32_t after = uint32_t(getTicks() / 100);
    uint32_t t = relayMsgs[1].time.load();
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    EXPECT_GE(t, 123u);
    EXPECT_LT(t, 100000u);
}

// Each code has a single bit and appears once, every row has text, and the row count matches
// kRelayMsgRows. Together the codes must make 0xff7f7.
TEST(RelayEventRows, EveryCodeOnceAndTheEndRow)
{
    uint32_t seen = 0;
    int rows = 0;
    for (RelayMsg* m = relayMsgs; m->code; ++m, ++rows) {
        EXPECT_EQ(m->code & (m->code - 1), 0u) << "one bit per code";
        EXPECT_EQ(seen & m->code, 0u) << "code twice";
        EXPECT_NE(m->text, nullptr);
        seen |= m->code;
    }
    EXPECT_EQ(rows, kRelayMsgRows);
    EXPECT_EQ(seen, 0xff7f7u);
}

using RelayEventThreads = RelayEventTest;

// Eight threads send the link codes at random: every switch alternates the
// relay and relay_eves ends in agreement with the relay.
TEST_F(RelayEventThreads, SwitchesAreSerialised)
{
    // Eight threads each send 200 codes, with bit 16 of a linear congruential sequence choosing
    // DOWN or UP. Only real changes switch the relay, so two equal switches in a row would show
    // interleaving. The final relay_eves must be 0x2 after "on" and 0x4 after "off".
    start("287", {{"relay_ctrl", "stat"}, {"relay_stat_net", "netoff"}});
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            // A distinct seed per thread, so the threads send different sequences.
            unsigned seed = unsigned(t) * 7919u + 1;
            for (int i = 0; i < 200; ++i) {
                seed = seed * 1103515245u + 12345u;
                relayEvent((seed >> 16) & 1 ? RELAY_NET_DOWN : RELAY_NET_UP);
            }
        });
    for (std::thread& th : threads)
        th.join();
    std::vector<std::string> sw = relaySwitches();
    ASSERT_FALSE(sw.empty());
    for (size_t i = 1; i < sw.size(); ++i)
        ASSERT_NE(sw[i], sw[i - 1]) << "switch " << i << " repeated";
    long eves = paramInt(pk::relay_eves);
    EXPECT_EQ(eves, sw.back() == "on" ? 0x2 : 0x4);
    // The line is active low: bit 29 clear means the relay is on.
    bool relayOn = !(SimGpioBoard::get().lines() & (1u << 29));
    EXPECT_EQ(relayOn, sw.back() == "on");
}

// The record holds every code in order, whatever the mode and model.
struct RecordCase {
    const char* name;
    const char* model;
    const char* mode;
};
const RecordCase kRecordCases[] = {
    {"Fix", "287", "fix"},
    {"Eve", "287", "eve"},
    {"Stat", "287", "stat"},
    {"WithoutTheRelayFeature", "294", "eve"},
};

class RelayEventCallRecord : public RelayEventTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RelayEventCallRecord, EveryCodeInOrder)
{
    // Every code is recorded in call order whatever the mode and model, including an unknown code
    // and 0, and relayEventCallsReset empties the record.
    start(GetParam().model, {{"relay_ctrl", GetParam().mode}, {"relay_eve_net", "netoff"}});
    const std::vector<uint32_t> codes = {RELAY_NET_DOWN, RELAY_NET_DOWN, 0x800, RELAY_USBN_ACT, RELAY_RESTART, 0};
    for (uint32_t c : codes)
        relayEvent(c);
    EXPECT_EQ(relayEventCalls(), codes);
    relayEventCallsReset();
    EXPECT_TRUE(relayEventCalls().empty());
}

INSTANTIATE_TEST_SUITE_P(RelayEvent, RelayEventCallRecord, ::testing::ValuesIn(kRecordCases),
                         [](const ::testing::TestParamInfo<RecordCase>& i) { return std::string(i.param.name); });

TEST_F(RelayEventTest, CallRecordKeepsTheLatest256)
{
    start("287", {});
    // Of 300 calls the record keeps the last 256, so the first one kept is 300 - 256 + 1 = 45.
    for (uint32_t i = 1; i <= 300; ++i)
        relayEvent(i);
    std::vector<uint32_t> calls = relayEventCalls();
    ASSERT_EQ(calls.size(), 256u);
    EXPECT_EQ(calls.front(), 45u);
    EXPECT_EQ(calls.back(), 300u);
}

}  // namespace
