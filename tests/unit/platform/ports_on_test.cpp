/*
 * Tests portsOn, which switches the USB port lines on, on simulated boards built by makeRoot and
 * startBoard. Runner wraps a function in a Task so portsOn runs in task context; it sets done when
 * the function returns and then waits until pmFIN ends it. switchedOn turns the LINE_ON log into
 * line numbers with their request times, so tests can check order and grouping.
 */
#include "board_fixture.h"
#include "gpio_task.h"
#include "iface.h"
#include "param_access.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

using namespace boardtest;

namespace {
// A task that runs one function in its thread, then waits to be ended.
class Runner : public Task {
public:
    explicit Runner(std::function<void()> fn) : Task("Runner"), fn_(std::move(fn)) {}
    // done is set before the endless wait, so the test can wait on it and then end the task by
    // posting pmFIN. The loop does not return by itself.
    void run() override
    {
        fn_();
        done = true;
        for (;;)
            wait(-1);
    }
    std::atomic<bool> done{false};

private:
    std::function<void()> fn_;
};

class PortsOnTest : public ::testing::Test {
protected:
    void start(const std::string& model, const std::vector<std::string>& params = {})
    {
        root_ = makeRoot(model, params);
        startBoard();
        eth0.name = "lo";
        // Binds eth0 to the loopback interface, opening its socket only if none is open yet.
        if (eth0.fd < 0)
            eth0.openSocket();
    }
    void TearDown() override
    {
        // Waits up to 5 s for every task to end before the root is removed.
        waitUntil([] { return Task::tasksAlive.load() == 0; }, 5000);
        removeRoot(root_);
    }
    std::string root_;
};

// Lines switched on, with the time of the request.
std::vector<std::pair<int, int64_t>> switchedOn()
{
    // Only words with exactly one bit set are counted, and the bit's index is the line number.
    std::vector<std::pair<int, int64_t>> out;
    for (const SimGpioRequest& r : sent(GPIO_LINE_ON))
        for (int l = 0; l < 32; ++l)
            if (uint32_t(r.words[0]) == 1u << l)
                out.push_back({l, r.atMs});
    return out;
}
}  // namespace

// Model 294 switches eight lines on in four pairs: 0 and 4, 1 and 5, 2 and 6, 3 and 7. The two
// lines of a pair come within 100 ms of each other, and each pair starts 480 to 799 ms after the
// previous one.
TEST_F(PortsOnTest, GroupsOfModel294AreHalfASecondApart)
{
    start("294");
    std::atomic<bool> result{false};
    Runner* r = new Runner([&] { result = portsOn(); });
    ASSERT_GE(r->start(0x8000), 0);
    ASSERT_TRUE(waitUntil([&] { return r->done.load(); }, 5000));
    Task::postById(r->id(), &pmFIN);
    EXPECT_TRUE(result);
    auto on = switchedOn();
    ASSERT_EQ(on.size(), 8u);
    const int order[8] = {0, 4, 1, 5, 2, 6, 3, 7};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(on[i].first, order[i]) << "request " << i;
    for (int g = 0; g < 4; ++g) {
        EXPECT_LT(on[2 * g + 1].second - on[2 * g].second, 100) << "group " << g << " at once";
        if (g > 0) {
            int64_t gap = on[2 * g].second - on[2 * g - 2].second;
            EXPECT_GE(gap, 480) << "group " << g;
            EXPECT_LT(gap, 800) << "group " << g;
        }
    }
}

TEST_F(PortsOnTest, FailedPortIsOffAndBlinksInColourTwo)
{
    start("296", {"dsv_ppwr_1 = fail", "dsv_ppwr_2 = off"});
    Runner* r = new Runner([] { portsOn(); });
    ASSERT_GE(r->start(0x8000), 0);
    ASSERT_TRUE(waitUntil([&] { return r->done.load(); }, 5000));
    Task::postById(r->id(), &pmFIN);
    EXPECT_TRUE(switchedOn().empty());
    std::vector<SimGpioRequest> off = sent(GPIO_LINE_OFF);
    ASSERT_EQ(off.size(), 2u);
    EXPECT_EQ(off[0].words[0], 1 << 0);
    EXPECT_EQ(off[1].words[0], 1 << 1);
    std::vector<SimGpioRequest> leds = sent(GPIO_SET_LEDS);
    ASSERT_EQ(leds.size(), 1u);
    EXPECT_EQ(leds[0].words, (std::vector<int32_t>{1 << 16, 1, 3, 1, 500}));
}

// Called outside a task, portsOn prints the error and switches nothing.
TEST_F(PortsOnTest, OutsideATaskRefuses)
{
    start("294");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(portsOn());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("portsOn ERROR no Task context?! STOP"), std::string::npos);
    EXPECT_TRUE(sent(GPIO_LINE_ON).empty());
}

// Three pmPortsOn messages posted at once lead to a single run: 1.5 s after the eighth switch-on
// there are still only eight.
TEST_F(PortsOnTest, SeveralRequestsInOneWaitSwitchOnce)
{
    start("294");
    GPioTask* t = new GPioTask;
    ASSERT_GE(t->start(0x8000), 0);
    int id = t->id();
    ASSERT_TRUE(waitUntil([] { return gpio.ready.load(); }, 15000));
    usleep(200000);
    SimGpioBoard::get().clearRequests();
    for (int i = 0; i < 3; ++i)
        Task::postById(id, &pmPortsOn);
    ASSERT_TRUE(waitUntil([] { return switchedOn().size() >= 8; }, 5000));
    usleep(1500000);
    EXPECT_EQ(switchedOn().size(), 8u);
    Task::postById(id, &pmFIN);
}
