#include "gpio_task.h"
#include "board_fixture.h"
#include "iface.h"
#include "param.h"
#include "param_access.h"
#include "supervisor.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <climits>

using namespace boardtest;

namespace {
std::atomic<int> g_wpsStarts{0};
void wpsHook() { ++g_wpsStarts; }

// The loopback device stands in for the Ethernet link: it is running.
void linkUp()
{
    eth0.name = "lo";
    if (eth0.fd < 0)
        eth0.openSocket();
}

void makeButtons(const std::string& root)
{
    for (int i = 0; i < 4; ++i)
        mkfifo((root + "/dev/button" + std::to_string(i)).c_str(), 0600);
}

GPioTask* startGpioTask()
{
    GPioTask* t = new GPioTask;
    t->startWps = wpsHook;
    if (t->start(0x8000) < 0) {
        delete t;
        return nullptr;
    }
    return t;
}

// Presses a button: waits until the task reads the FIFO, then writes.
bool press(const std::string& root, int button, const std::string& bytes)
{
    std::string path = root + "/dev/button" + std::to_string(button);
    int fd = -1;
    waitUntil([&] {
        fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        return fd >= 0;
    }, 15000);
    if (fd < 0)
        return false;
    bool ok = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    close(fd);
    return ok;
}

int32_t buttonCount()
{
    PInt* p = dynamic_cast<PInt*>(paramTable().ref("button_cnt"));
    return p ? p->value() : -1;
}

struct ButtonCase {
    const char* name;
    const char* model;
    std::vector<std::string> params;
    int32_t countBefore;
    std::string bytes;
    bool reset;        // parameters reset, shutdown started
    int exitCode;      // Task::global_return afterwards
    int zeros, ones;   // counters of button 0
    int32_t countAfter;
    int wps;
};

class GpioTaskButtons : public ::testing::TestWithParam<ButtonCase> {};
}  // namespace

TEST_P(GpioTaskButtons, Press)
{
    const ButtonCase c = GetParam();
    std::string root = makeRoot(c.model, c.params);
    makeButtons(root);
    EXPECT_CHILD_PASSES(inChild([c, root] {
        Checks check;
        signal(SIGTERM, SIG_IGN);
        startBoard();
        linkUp();
        if (c.countBefore) {
            PInt* p = dynamic_cast<PInt*>(paramTable().ref("button_cnt"));
            p->setValue(c.countBefore);
        }
        check(access((root + "/etc/params.dat").c_str(), F_OK) == 0, "fixture params.dat");
        startGpioTask();
        check(press(root, 0, c.bytes), "button pressed");
        if (c.reset) {
            check(waitUntil([] { return shutDowns.load() == 1; }, 5000), "shutdown started");
            check(access((root + "/etc/params.dat").c_str(), F_OK) != 0, "params.dat removed");
            // One short pulse of the beeper and every port LED blinking in
            // colour 2 at 6 Hz.
            bool blinking = false;
            for (const SimGpioRequest& r : sent(GPIO_SET_LEDS_295))
                blinking |= r.words[6] == 3 && r.words[8] == 1000 / 6;
            for (const SimGpioRequest& r : sent(GPIO_SET_LEDS))
                blinking |= r.words[2] == 3 && r.words[4] == 1000 / 6;
            check(blinking, "port LEDs blinking at 6 Hz");
        } else {
            waitUntil([&] { return buttonCount() == c.countAfter; }, 3000);
            usleep(200000);
            check(shutDowns == 0, "no shutdown");
            check(access((root + "/etc/params.dat").c_str(), F_OK) == 0, "params.dat kept");
        }
        check(Task::global_return == c.exitCode, "exit code " + std::to_string(Task::global_return));
        check(gpio.buttonCounts[0] == c.zeros, "'0' presses: " + std::to_string(gpio.buttonCounts[0]));
        check(gpio.buttonCounts[4] == c.ones, "'1' presses: " + std::to_string(gpio.buttonCounts[4]));
        check(buttonCount() == c.countAfter, "button_cnt " + std::to_string(buttonCount()));
        check(g_wpsStarts == c.wps, "WPS starts " + std::to_string(g_wpsStarts.load()));
        return check.failed;
    }, 40));
    removeRoot(root);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GpioTaskButtons,
    ::testing::Values(
        ButtonCase{"reset", "295", {"fan_on = off"}, 0, "1", true, 2, 0, 1, 1, 0},
        ButtonCase{"resetKeepsExitCodeOn278", "278", {"fan_on = off"}, 0, "1", true, 0, 0, 1, 1, 0},
        ButtonCase{"wpsInInfraOnlyCounts", "306", {"wifi = on", "wifi_mode = infra"}, 0, "0", false, 0, 1, 0, 1, 0},
        ButtonCase{"wpsInSoftAp", "306", {"wifi = on", "wifi_mode = sap"}, 0, "0", false, 0, 1, 0, 1, 1},
        ButtonCase{"wpsWithWifiOff", "306", {"wifi = off", "wifi_mode = sap"}, 0, "0", false, 0, 1, 0, 1, 0},
        ButtonCase{"otherBytesOnlyCounted", "306", {"wifi = on", "wifi_mode = sap"}, 5, "x7", false, 0, 0, 0, 7, 0},
        ButtonCase{"counterAtItsEnd", "306", {"wifi = off"}, INT32_MAX, "0", false, 0, 1, 0, INT32_MAX, 0}),
    [](const ::testing::TestParamInfo<ButtonCase>& i) { return std::string(i.param.name); });

// Board start: the button configuration and what the task does with it.
namespace {
class GpioTaskStart : public ::testing::Test {
protected:
    void SetUp() override { root_ = makeRoot("296"); }
    void TearDown() override { removeRoot(root_); }
    std::string root_;
};
}  // namespace

TEST_F(GpioTaskStart, ButtonMaskFromTheConfigurationAndTimingsWrittenBack)
{
    EXPECT_CHILD_PASSES(inChild([] {
        Checks check;
        startBoard();
        linkUp();
        SimGpioBoard::get().setButtonDevice(true);
        SimGpioBoard::get().setButtonMask(0x5);
        startGpioTask();
        check(waitUntil([] { return gpio.ready; }, 15000), "board started");
        check(gpio.buttonMask == 0x5, "mask from the driver");
        std::vector<SimGpioRequest> w = sent(BUTTON_SET_CONFIG);
        check(w.size() == 1 && w[0].device == "/dev/button" && w[0].words[2] == 5000 && w[0].words[3] == 5050,
              "timings 5000/5050 written back");
        return check.failed;
    }));
}

TEST_F(GpioTaskStart, NoConfigurationDeviceOpensAllFourButtons)
{
    makeButtons(root_);
    std::string root = root_;
    EXPECT_CHILD_PASSES(inChild([root] {
        Checks check;
        startBoard();
        linkUp();
        startGpioTask();
        for (int i = 0; i < 4; ++i)
            check(press(root, i, "0"), "button " + std::to_string(i) + " read");
        check(waitUntil([] { return buttonCount() == 4; }, 3000), "four presses counted");
        for (int i = 0; i < 4; ++i)
            check(gpio.buttonCounts[i] == 1, "button " + std::to_string(i) + " counted");
        check(gpio.buttonMask == 0xffffffffu, "all-ones preset");
        return check.failed;
    }));
}

TEST_F(GpioTaskStart, NoButtonsEndsTheTask)
{
    EXPECT_CHILD_PASSES(inChild([] {
        Checks check;
        startBoard();
        linkUp();
        SimGpioBoard::get().setButtonDevice(true);
        SimGpioBoard::get().setButtonMask(0);
        int before = Task::tasksAlive;
        startGpioTask();
        check(waitUntil([] { return gpio.ready; }, 15000), "board started");
        check(waitUntil([&] { return Task::tasksAlive == before; }, 3000), "task ended");
        return check.failed;
    }));
}

TEST(GpioTaskRelay, FixedRelayFollowsRelayOn)
{
    std::string root = makeRoot("287", {"relay_ctrl = fix", "relay_on = on"});
    EXPECT_CHILD_PASSES(inChild([] {
        Checks check;
        startBoard();
        linkUp();
        bool relayModel = uint32_t(paramInt("sw_features")) & 0x400000;
        startGpioTask();
        check(waitUntil([] { return gpio.ready; }, 15000), "board started");
        bool relayOn = false;
        for (const SimGpioRequest& r : sent(GPIO_LINE_OFF))
            relayOn |= r.words[0] == int32_t(1u << 29);
        check(relayOn == relayModel, "relay line driven low on relay models only");
        return check.failed;
    }));
    removeRoot(root);
}
