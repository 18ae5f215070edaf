/*
 * Tests fan control on the simulated board. On model 295 it covers switching the fan off by
 * fan_on, the alarm after four checks of a stopped fan, and clearing the alarm when the fan turns
 * again. It also checks that model 294 sends no fan requests at all. Each test makes a temporary
 * root with the given params.dat lines and starts the board. The helpers read back the board's
 * request log, the display queue, the notification ring and the monitoring log files, and TearDown
 * waits for beep threads before removing the root.
 */
#include "board_fixture.h"
#include "moni.h"
#include "notify.h"
#include "param_access.h"

#include <glob.h>

#include <gtest/gtest.h>

using namespace boardtest;

namespace {
// Status bit the simulated board reports while the fan turns; a check then returns it.
constexpr uint32_t kTurning = 0x4;
constexpr int32_t kBeepLine = 1 << 29;  // active low on model 295
constexpr int32_t kFanLine = 1 << 30;

class FanControlTest : public ::testing::Test {
protected:
    void start(const std::string& model, const std::vector<std::string>& params)
    {
        root_ = makeRoot(model, params);
        startBoard();
        // Failures are counted from zero after the board start.
        gpio.fanFailures = 0;
    }
    void TearDown() override
    {
        // The beep threads end.
        waitUntil([] { return gpio.beepCount.load() == 0; }, 3000);
        // The wait gives up after 3 s; the root is removed only after a further 50 ms.
        usleep(50000);
        removeRoot(root_);
    }
    static int beeps()
    {
        int n = 0;
        for (const SimGpioRequest& r : sent(GPIO_LINE_OFF))
            n += r.words[0] == kBeepLine;
        return n;
    }
    static bool queued(const char* text)
    {
        // Only the two characters are compared, not the flags.
        for (const LedDisplay::Entry& e : gpio.display->entries)
            if (e.first == text[0] && e.second == text[1])
                return true;
        return false;
    }
    // Events of a kind in the notification ring.
    static int ringEvents(uint32_t event)
    {
        int n = 0;
        // Returns -1 when the ring cannot be locked, which no expected count matches.
        if (!NotiRing::lock())
            return -1;
        for (int i = 0; i < NotiRing::kRingSlots; ++i)
            n += NotiRing::slot(i).event == event && NotiRing::slot(i).value != -1;
        NotiRing::unlock();
        return n;
    }
    // Lines of the monitoring log holding text.
    std::string logText()
    {
        std::string all;
        glob_t g;
        // Every .log file under var/moni/monitor is joined; no match leaves the text empty.
        if (glob((root_ + "/var/moni/monitor/*.log").c_str(), 0, nullptr, &g) == 0) {
            for (size_t i = 0; i < g.gl_pathc; ++i) {
                std::ifstream f(g.gl_pathv[i]);
                std::string line;
                while (std::getline(f, line))
                    all += line + "\n";
            }
            globfree(&g);
        }
        return all;
    }
    static int count(const std::string& text, const std::string& what)
    {
        int n = 0;
        // Occurrences may overlap, since each search restarts one character after the last hit.
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
    std::string root_;
};

// A notification object for `noti`: the posters only test it.
alignas(8) char g_fakeNotify[8];
}  // namespace

TEST_F(FanControlTest, SwitchedOffWhenTheParameterIsOff)
{
    // Monitoring is on so that the switch-off message reaches the log.
    start("295", {"fan_on = off", "monitoring = on", "moniflags = 2"});
    ASSERT_TRUE(monilog.init());
    // Switching off shows as a single GPIO_LINE_ON on the fan line.
    EXPECT_EQ(gpio.fanControl(0), 0);
    std::vector<SimGpioRequest> on = sent(GPIO_LINE_ON);
    ASSERT_EQ(on.size(), 1u);
    EXPECT_EQ(on[0].words[0], kFanLine);
    EXPECT_EQ(fanMode, 0);
    EXPECT_EQ(count(logText(), "Fan is switched off (parameter fan_on:no)"), 1) << logText();
    // A fan that is off is not expected to turn.
    for (int i = 0; i < 5; ++i)
        gpio.fanControl(kFanCheck);
    EXPECT_EQ(gpio.fanFailures, 0);
}

TEST_F(FanControlTest, StoppedFanAlarmsOnTheFourthCheckThenOnlyBeeps)
{
    start("295", {"fan_on = on", "monitoring = on", "moniflags = 3"});
    ASSERT_TRUE(monilog.init());
    noti = reinterpret_cast<Notify*>(g_fakeNotify);
    ASSERT_NE(gpio.display, nullptr);
    // Status 0 lacks kTurning, so every check sees a stopped fan.
    SimGpioBoard::get().setStatus(0);
    // This call switches the fan on and also counts as the first check of a stopped fan, so the
    // failures run from 1 to 5 over the calls below.
    EXPECT_EQ(gpio.fanControl(1), 0);
    EXPECT_EQ(fanMode, 1);
    std::vector<SimGpioRequest> off = sent(GPIO_LINE_OFF);
    ASSERT_FALSE(off.empty());
    EXPECT_EQ(off[0].words[0], kFanLine);
    gpio.fanControl(kFanCheck);
    gpio.fanControl(kFanCheck);
    // The 700 ms pauses give the beep threads time to send their requests.
    usleep(700000);
    EXPECT_EQ(beeps(), 0) << "checks 1-3 are silent";
    EXPECT_FALSE(queued("E7"));

    // The fourth failure raises the alarm: two beeps, one overheat event in the ring, and E7
    // queued blinking.
    gpio.fanControl(kFanCheck);
    usleep(700000);
    EXPECT_EQ(beeps(), 2) << "check 4 beeps twice";
    EXPECT_EQ(ringEvents(evOverheat), 1);
    EXPECT_TRUE(queued("E7"));
    for (const LedDisplay::Entry& e : gpio.display->entries) {
        if (e.first == 'E' && e.second == '7') {
            EXPECT_EQ(e.flags, LedDisplay::BLINK2);
        }
    }

    // E7 is removed by hand so the next check shows whether the alarm would be queued again.
    gpio.display->show('E', '7', LedDisplay::REMOVE);
    gpio.fanControl(kFanCheck);
    usleep(700000);
    EXPECT_EQ(beeps(), 4) << "later checks beep";
    EXPECT_FALSE(queued("E7")) << "the alarm is raised once";
    // fanControl(1) plus four kFanCheck calls make five failed checks.
    EXPECT_EQ(gpio.fanFailures, 5);
    EXPECT_EQ(ringEvents(evOverheat), 1);
    std::string log = logText();
    EXPECT_EQ(count(log, "Heat control: ALARM: fan is not working!"), 1) << log;
    // (also the start-up commit of fan_on switches it on)
    EXPECT_GE(count(log, "Fan is switched on (parameter fan_on:yes)"), 1) << log;
    noti = nullptr;
}

TEST_F(FanControlTest, TurningAgainClearsTheAlarm)
{
    start("295", {"fan_on = on"});
    SimGpioBoard::get().setStatus(0);
    // fanControl(1) plus three kFanCheck calls make the four failures that raise the alarm.
    for (int i = 0; i < 4; ++i)
        gpio.fanControl(i == 0 ? 1 : kFanCheck);
    ASSERT_TRUE(queued("E7"));
    SimGpioBoard::get().setStatus(kTurning);
    // A single turning check returns the status, removes E7 and resets the count.
    EXPECT_EQ(gpio.fanControl(kFanCheck), int(kTurning));
    EXPECT_FALSE(queued("E7"));
    EXPECT_EQ(gpio.fanFailures, 0);
}

TEST_F(FanControlTest, OtherModelsHaveNoFan)
{
    start("294", {"fan_on = on"});
    // The log is cleared after the start, so an empty log shows that fanControl itself sent
    // nothing.
    SimGpioBoard::get().clearRequests();
    EXPECT_EQ(gpio.fanControl(1), 0);
    EXPECT_EQ(gpio.fanControl(kFanCheck), 0);
    EXPECT_TRUE(SimGpioBoard::get().requests().empty());
}
