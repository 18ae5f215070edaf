// The start-up's waits for the Ethernet link and for the DHCP interface,
// against a scripted world: when the link comes, how the ticks move, when a
// stop is requested.
#include "relay_event.h"
#include "startup_steps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A StartWaits whose clock and link move only through pause: each pause counts one pass and adds
// ticksPerPause to now, so when the link comes and when a stop is asked for are set in passes, and
// the elapsed ticks follow from them.
class ScriptedWaits : public StartWaits {
public:
    // linkRunning turns true once passes reaches this count, so 0 means the link is there before
    // the first pause.
    int linkAfterPasses = -1;  // -1: never
    int stopAfterPasses = -1;
    // Starting from now = 1000, a pass of 50 ticks puts 1000 ticks behind the wait after 20
    // pauses.
    int64_t ticksPerPause = 50;

    int passes = 0;
    int64_t now = 1000;
    std::vector<uint32_t> relays;
    int wifiChoices = 0;
    int powerOffs = 0;
    std::vector<int> pauses;

    bool linkRunning() override { return linkAfterPasses >= 0 && passes >= linkAfterPasses; }
    // The interface name is ignored, so the DHCP tests steer the interface through linkAfterPasses
    // as well.
    bool ifaceRunning(const char*) override { return linkRunning(); }
    int64_t ticks() override { return now; }
    void pause(int ms) override
    {
        pauses.push_back(ms);
        ++passes;
        now += ticksPerPause;
    }
    // Every code is recorded in order, so the tests can count codes and check which came last; the
    // answer is always 0.
    uint32_t relay(uint32_t code) override
    {
        relays.push_back(code);
        return 0;
    }
    void chooseWifi() override { ++wifiChoices; }
    void powerOff() override { ++powerOffs; }
    bool stopRequested() override { return stopAfterPasses >= 0 && passes >= stopAfterPasses; }

    int count(uint32_t code) const
    {
        int n = 0;
        for (uint32_t c : relays)
            n += c == code;
        return n;
    }
};

// The expected outcome, the expected number of RELAY_NETOFF and RELAY_NETON codes, Wi-Fi choices,
// and whether the power was turned off.
struct LinkCase {
    const char* name;
    bool wifiHardware;
    bool powerOffModel;
    int linkAfter;
    int stopAfter;
    int64_t ticksPerPause;
    WaitEnd end;
    int netoffs;
    int netons;
    int wifiChoices;
    bool poweredOff;
};

class LinkWait : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkWait, RelayCodesAndOutcome)
{
    const LinkCase& c = GetParam();
    ScriptedWaits w;
    w.linkAfterPasses = c.linkAfter;
    w.stopAfterPasses = c.stopAfter;
    w.ticksPerPause = c.ticksPerPause;
    EXPECT_EQ(waitForLink(w, c.wifiHardware, c.powerOffModel), c.end);
    EXPECT_EQ(w.count(RELAY_NETOFF), c.netoffs);
    EXPECT_EQ(w.count(RELAY_NETON), c.netons);
    EXPECT_EQ(w.wifiChoices, c.wifiChoices);
    EXPECT_EQ(w.powerOffs > 0, c.poweredOff);
    // The order is checked only in cases that expect a "neton".
    if (c.netons) {
        EXPECT_EQ(w.relays.back(), uint32_t(RELAY_NETON)) << "\"neton\" comes last";
    }
    for (int ms : w.pauses)
        EXPECT_EQ(ms, 500);
}

// Where the link comes, or a stop is asked for, after n passes, n "netoff" codes are expected.
// With 2000 ticks a pass, a link at pass 42 comes late enough to turn the power off, a link at
// pass 30 does not, and both waits still end Ready.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkWait,
    ::testing::Values(
        LinkCase{"LinkAtOnce", false, false, 0, -1, 50, WaitEnd::Ready, 0, 1, 0, false},
        LinkCase{"LinkAfterThreePasses", false, false, 3, -1, 50, WaitEnd::Ready, 3, 1, 0, false},
        // 50 ticks a pass: more than 1000 ticks after the 21st pass.
        LinkCase{"WifiChosenAfter1000Ticks", true, false, -1, -1, 50, WaitEnd::WifiChosen, 22, 1, 1, false},
        LinkCase{"WifiModelWithLinkStaysOnEthernet", true, false, 5, -1, 50, WaitEnd::Ready, 5, 1, 0, false},
        LinkCase{"NoWifiKeepsWaitingPast1000Ticks", false, false, 60, -1, 50, WaitEnd::Ready, 60, 1, 0, false},
        LinkCase{"Model294PowersOffAndWaitsOn", false, true, 42, -1, 2000, WaitEnd::Ready, 42, 1, 0, true},
        LinkCase{"Model294BeforeTheLimit", false, true, 30, -1, 2000, WaitEnd::Ready, 30, 1, 0, false},
        LinkCase{"StopEndsTheWaitWithoutNeton", false, false, -1, 4, 50, WaitEnd::Stopped, 4, 0, 0, false},
        LinkCase{"StopBeforeTheWifiChoice", true, false, -1, 2, 50, WaitEnd::Stopped, 2, 0, 0, false}),
    [](const ::testing::TestParamInfo<LinkCase>& i) { return std::string(i.param.name); });

// The link's relay codes stay out of this wait, and its pauses are 1000 ms each, one per pass,
// until the interface runs at the third pass.
TEST(LinkWaitDhcp, WaitsEverySecondUntilTheInterfaceRuns)
{
    ScriptedWaits w;
    w.linkAfterPasses = 3;
    EXPECT_EQ(waitForIfaceRunning(w, "eth0"), WaitEnd::Ready);
    EXPECT_EQ(w.pauses, (std::vector<int>{1000, 1000, 1000}));
    EXPECT_TRUE(w.relays.empty());
}

// Nothing ever runs here, so only the stop ends the wait, with exactly five pauses behind it.
TEST(LinkWaitDhcp, StopRequestEndsTheEndlessWait)
{
    ScriptedWaits w;
    w.stopAfterPasses = 5;
    EXPECT_EQ(waitForIfaceRunning(w, "wlan0"), WaitEnd::Stopped);
    EXPECT_EQ(w.passes, 5);
}

}  // namespace
