/*
 * Tests the GPIO task on the simulated board. It covers how bytes read from the button FIFOs under
 * dev count presses, start WPS, or reset the parameters and start a shutdown. It checks how the
 * board start takes the button mask and timings from the configuration device, or opens all four
 * FIFOs without one, and that it reuses the start-up's probe. It also covers the relay line and
 * the LED test sequence per model. Most scenarios run in a forked child that reports failed checks
 * through its exit status; the LED tests run in the test process and stop the task with pmFIN.
 */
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
// Counts calls of the task's startWps hook in the process that runs the task.
std::atomic<int> g_wpsStarts{0};
void wpsHook() { ++g_wpsStarts; }

// The loopback device stands in for the Ethernet link: it is running.
void linkUp()
{
    eth0.name = "lo";
    // The socket is opened only once per process.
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
    // A failed start frees the task and returns nullptr; only boardStart checks for it.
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
        // Opening a FIFO for writing with O_NONBLOCK fails until a reader has it open, so this
        // retries every 10 ms, for up to 15 s, until the task opens the button.
        fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        return fd >= 0;
    }, 15000);
    if (fd < 0)
        return false;
    // A short write counts as failure.
    bool ok = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    close(fd);
    return ok;
}

int32_t buttonCount()
{
    PInt* p = paramTable().ref(pk::button_cnt);
    // Gives -1 when the table has no button_cnt entry.
    return p ? p->value() : -1;
}

// One row of the table-driven press test: model, params.dat lines, counter preset, bytes written
// to button 0, then the expected reset, exit code, byte counters, final counter and WPS starts.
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
        // SIGTERM is ignored so that a signal during the scenario cannot end the child before its
        // checks run.
        signal(SIGTERM, SIG_IGN);
        startBoard();
        linkUp();
        // A non-zero preset is written straight into the parameter before the task starts.
        if (c.countBefore) {
            PInt* p = paramTable().ref(pk::button_cnt);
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
            // After the counter reaches countAfter, a further 200 ms lets a late shutdown or file
            // removal show up.
            waitUntil([&] { return buttonCount() == c.countAfter; }, 3000);
            usleep(200000);
            check(shutDowns == 0, "no shutdown");
            check(access((root + "/etc/params.dat").c_str(), F_OK) == 0, "params.dat kept");
        }
        check(Task::global_return == c.exitCode, "exit code " + std::to_string(Task::global_return));
        // Slot 0 counts "0" bytes and slot 4 counts "1" bytes, as the check messages name them.
        check(gpio.buttonCounts[0] == c.zeros, "'0' presses: " + std::to_string(gpio.buttonCounts[0].load()));
        check(gpio.buttonCounts[4] == c.ones, "'1' presses: " + std::to_string(gpio.buttonCounts[4].load()));
        check(buttonCount() == c.countAfter, "button_cnt " + std::to_string(buttonCount()));
        check(g_wpsStarts == c.wps, "WPS starts " + std::to_string(g_wpsStarts.load()));
        return check.failed;
    }, 40));
    removeRoot(root);
}

// Examples: "reset" writes "1" on model 295 and expects exit code 2, while model 278 keeps 0.
// "otherBytesOnlyCounted" starts at 5 and writes two bytes, giving 7 with neither counter moved.
// "counterAtItsEnd" stays at INT32_MAX after a press. WPS starts only with wifi on in sap mode.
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
    // Model 296 with no params.dat lines.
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
        // The simulated configuration device reports buttons 0 and 2 (mask 0x5).
        SimGpioBoard::get().setButtonDevice(true);
        SimGpioBoard::get().setButtonMask(0x5);
        startGpioTask();
        check(waitUntil([] { return gpio.ready.load(); }, 15000), "board started");
        check(gpio.buttonMask == 0x5, "mask from the driver");
        std::vector<SimGpioRequest> w = sent(BUTTON_SET_CONFIG);
        // Exactly one BUTTON_SET_CONFIG to /dev/button, with 5000 and 5050 in words 2 and 3.
        check(w.size() == 1 && w[0].device == "/dev/button" && w[0].words[2] == 5000 && w[0].words[3] == 5050,
              "timings 5000/5050 written back");
        return check.failed;
    }));
}

TEST_F(GpioTaskStart, NoConfigurationDeviceOpensAllFourButtons)
{
    // With no configuration device enabled, the task reads the four FIFOs made here.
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
        // Without the configuration device, the mask stays all ones.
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
        // A mask of 0 leaves no buttons, so the task count must fall back to its value before the
        // start.
        SimGpioBoard::get().setButtonMask(0);
        int before = Task::tasksAlive;
        startGpioTask();
        check(waitUntil([] { return gpio.ready.load(); }, 15000), "board started");
        check(waitUntil([&] { return Task::tasksAlive == before; }, 3000), "task ended");
        return check.failed;
    }));
}

// The start-up probes the board before any task runs; the GPIO task's
// board start then takes that answer and reads nothing of it again, so
// what the probe set (display, masks) is written before the tasks start.
using BoardProbeBeforeStart = GpioTaskStart;

TEST_F(BoardProbeBeforeStart, TheTaskTakesTheStartUpsProbe)
{
    EXPECT_CHILD_PASSES(inChild([] {
        Checks check;
        startBoard();
        linkUp();
        // Cleared so that the mask reads counted below come from the probe alone.
        SimGpioBoard::get().clearRequests();
        check(gpio.probeBeforeTasks(), "probed");
        check(sent(GPIO_GET_LED_MASK).size() == 1 && sent(GPIO_GET_LINE_MASK).size() == 1,
              "masks read once by the start-up");
        LedDisplay* display = gpio.display;
        startGpioTask();
        check(waitUntil([] { return gpio.ready.load(); }, 15000), "board started");
        // Still one read of each mask after the task's board start.
        check(sent(GPIO_GET_LED_MASK).size() == 1 && sent(GPIO_GET_LINE_MASK).size() == 1,
              "the task read no mask again");
        check(gpio.display == display, "the display the start-up made");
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
        // The test takes bit 0x400000 of sw_features as the relay flag rather than assuming it per
        // model.
        bool relayModel = uint32_t(paramInt(pk::sw_features)) & 0x400000;
        startGpioTask();
        check(waitUntil([] { return gpio.ready.load(); }, 15000), "board started");
        bool relayOn = false;
        for (const SimGpioRequest& r : sent(GPIO_LINE_OFF))
            relayOn |= r.words[0] == int32_t(1u << 29);
        check(relayOn == relayModel, "relay line driven low on relay models only");
        return check.failed;
    }));
    removeRoot(root);
}

// The LED test of the board start, by model.
namespace {
// Requests of the board start up to the ready flag.
std::vector<SimGpioRequest> boardStart(const std::string& model, const std::vector<std::string>& params)
{
    std::vector<SimGpioRequest> log;
    std::string root = makeRoot(model, params);
    startBoard();
    linkUp();
    // Only the task's board-start requests stay in the returned log.
    SimGpioBoard::get().clearRequests();
    GPioTask* t = startGpioTask();
    if (t && waitUntil([] { return gpio.ready.load(); }, 15000))
        log = SimGpioBoard::get().requests();
    // pmFIN ends the task; all tasks are awaited for up to 5 s before the root is removed.
    if (t)
        Task::postById(t->id(), &pmFIN);
    waitUntil([] { return Task::tasksAlive.load() == 0; }, 5000);
    removeRoot(root);
    return log;
}

std::vector<int32_t> words(std::initializer_list<int32_t> w)
{
    return std::vector<int32_t>(w);
}
}  // namespace

TEST(GpioTaskLedTest, Model295ChasesAndShowsTheDefaultText)
{
    std::vector<SimGpioRequest> log = boardStart("295", {"disp_def = AB", "fan_on = off"});
    ASSERT_FALSE(log.empty());
    // The chase steps: 0-9, 10-19 with the port LEDs (10 pairs), 20-34,
    // then all segments off.
    const uint32_t t[4] = {0x1200, 0xc00, 0xc0, 0x2100};
    std::vector<int32_t> chase;
    std::vector<SimGpioRequest> ports;
    for (const SimGpioRequest& r : log) {
        if (r.request != GPIO_SET_LEDS_295)
            continue;
        // Requests with 0x7fff7fff in word 2 are chase steps; all others are port LED updates.
        if (r.words[2] == 0x7fff7fff)
            chase.push_back(r.words[5]);
        else
            ports.push_back(r);
    }
    ASSERT_EQ(chase.size(), 36u);
    for (int s = 0; s < 35; ++s)
        EXPECT_EQ(uint32_t(chase[s]), ~(t[s % 4] | t[s % 4] << 16)) << "step " << s;
    EXPECT_EQ(chase[35], 0x7fff7fff);
    // Ports 9 and 10 light first, 0 and 19 last, in colour 1; then off.
    ASSERT_EQ(ports.size(), 40u);
    // The first pair uses bits 4 and 20 of word 1 with bit 4 in word 4; the next moves each bit up
    // by one.
    EXPECT_EQ(ports[0].words, words({0, int32_t(1u << 4 | 1u << 20), 0, 0, int32_t(1u << 4), 0, 0, 0, 0}));
    EXPECT_EQ(ports[1].words, words({0, int32_t(1u << 5 | 1u << 21), 0, 0, int32_t(1u << 5), 0, 0, 0, 0}));
    EXPECT_EQ(ports[18].words, words({int32_t(1u << 8 | 1u << 16), 0, 0, int32_t(1u << 8), 0, 0, 0, 0, 0}));
    EXPECT_EQ(ports[19].words, words({0, int32_t(1u << 14 | 1u << 30), 0, 0, int32_t(1u << 14), 0, 0, 0, 0}));
    for (int i = 20; i < 40; ++i)
        EXPECT_EQ(ports[i].words[3] | ports[i].words[4], 0) << "off again " << i;
    std::vector<SimGpioRequest> shown;
    for (const SimGpioRequest& r : log)
        if (r.request == GPIO_SHOW_DISPLAY)
            shown.push_back(r);
    ASSERT_FALSE(shown.empty());
    // The default text is packed with 'A' in bits 24-31 and 'B' in bits 8-15 of word 0.
    EXPECT_EQ(shown[0].words[0], int32_t('A' << 24 | 'B' << 8));
}

TEST(GpioTaskLedTest, Model287LightsItsLedsThenEveryPortInColourTwo)
{
    std::vector<SimGpioRequest> log = boardStart("287", {});
    ASSERT_FALSE(log.empty());
    std::vector<SimGpioRequest> leds;
    for (const SimGpioRequest& r : log)
        if (r.request == GPIO_SET_LEDS && r.words[0] != 8 && r.words[2] != 0x3ff)
            leds.push_back(r);
    // 2 pairs on in colour 1, LED mask 7 on, 4 ports in colour 2, 2 pairs off.
    ASSERT_EQ(leds.size(), 4u + 1 + 4 + 4);
    EXPECT_EQ(leds[0].words, words({1 << 9 | 1 << 17, 1 << 9, 0, 0, 0}));
    EXPECT_EQ(leds[1].words, words({1 << 10 | 1 << 18, 1 << 10, 0, 0, 0}));
    EXPECT_EQ(leds[4].words, words({7, 1, 1, 0, 0}));
    // At least 950 ms pass between the LED-mask request and the first colour-two port.
    EXPECT_GE(leds[5].atMs - leds[4].atMs, 950) << "one second with the LEDs on";
    for (int i = 0; i < 4; ++i) {
        // Ports come in the order 3, 2, 1, 0.
        int port = 3 - i;
        EXPECT_EQ(leds[5 + i].words, words({1 << (8 + port) | 1 << (16 + port), 1 << (16 + port), 0, 0, 0}));
    }
    for (const SimGpioRequest& r : log)
        EXPECT_NE(r.request, GPIO_SET_LEDS_295);
}

TEST(GpioTaskLedTest, OtherModelsOnlyLightThePortsFromTheMiddle)
{
    std::vector<SimGpioRequest> log = boardStart("294", {});
    ASSERT_FALSE(log.empty());
    std::vector<SimGpioRequest> leds;
    for (const SimGpioRequest& r : log)
        if (r.request == GPIO_SET_LEDS && r.words[0] != 8 && r.words[2] != 0x3ff)
            leds.push_back(r);
    ASSERT_EQ(leds.size(), 16u);
    // Ports light from the middle outwards, then go out in the same order.
    const int order[8] = {3, 4, 2, 5, 1, 6, 0, 7};
    for (int i = 0; i < 8; ++i) {
        int p = order[i];
        EXPECT_EQ(leds[i].words, words({1 << (8 + p) | 1 << (16 + p), 1 << (8 + p), 0, 0, 0})) << i;
        EXPECT_EQ(leds[8 + i].words, words({1 << (8 + p) | 1 << (16 + p), 0, 0, 0, 0})) << i;
    }
    // The colour-1 phase, 1.5 s of further waits and 2 s dark before the
    // LEDs go out.
    EXPECT_GE(leds[8].atMs - leds[7].atMs, 3400);
}
