/*
 * Unit tests for the gpio object, run against the simulated board. Each test gets a fresh
 * temporary appliance root, the simulator switched on through environment variables, an opened
 * device and a reset board. It then calls gpio methods and checks the argument words the board
 * logged. The sent() helper filters that log by request code, so a test compares only the requests
 * of one kind in the order they were made. Parameterised suites cover port LEDs, status LED
 * patterns and the WLAN LED per model, and a derived fixture covers the two-character display
 * queue. Beep tests poll the log because a separate thread issues the beeps, and the timing tests
 * sleep for real and check tolerance bounds.
 */
#include "gpio.h"
#include "gpio_driver.h"
#include "param_access.h"
#include "paths.h"
#include "product.h"
#include "sim_gpio.h"
#include "simboard.h"
#include "ticks.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {
using Words = std::vector<int32_t>;

// Every test runs on the simulated board under a root of its own.
class GpioTest : public ::testing::Test {
protected:
    // The environment variables must be set before reloadApplianceRoot and reloadSimBoard, since
    // those reread them. The board is reset after the device is opened. Model 294 and the port LED
    // mask 0x00ffff00 are the defaults that tests override through setModel and the mask field.
    void SetUp() override
    {
        // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array rather
        // than a string literal.
        char tmpl[] = "/tmp/gpiotest.XXXXXX";
        root_ = mkdtemp(tmpl);
        setenv("APPLIANCE_ROOT", root_.c_str(), 1);
        setenv("APPLIANCE_SIM", "1", 1);
        reloadApplianceRoot();
        reloadSimBoard();
        ASSERT_TRUE(gpio.open());
        board().reset();
        setModel(294);
        gpio.portLedMask = 0x00ffff00;
    }
    void TearDown() override
    {
        // The display is deleted and the pointer nulled here. probe and GpioDisplayQueue::SetUp
        // both create it, so the next test starts without one.
        delete gpio.display;
        gpio.display = nullptr;
        // Removes the whole temporary root, including the state file the simulated board writes
        // under sim/.
        std::string cmd = "rm -rf " + root_;
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    static SimGpioBoard& board() { return SimGpioBoard::get(); }
    // The gpio code reads the model from product_params. usb_ports_phy is cleared so close() has
    // no physical ports to switch off unless a test sets it afterwards.
    static void setModel(uint32_t m)
    {
        product_params.hw_project = m;
        product_params.usb_ports_phy = 0;
    }
    // The requests of one kind, by their argument words.
    static std::vector<Words> sent(unsigned long req)
    {
        // Keeps the log's order, so index 0 is the oldest matching request still held.
        std::vector<Words> out;
        for (const SimGpioRequest& r : board().requests())
            if (r.request == req)
                out.push_back(r.words);
        return out;
    }
    std::string root_;
};

using TickClock = GpioTest;
using GpioLines = GpioTest;
using GpioDisplay = GpioTest;

// resetTickClock makes the next reading the zero point. Ticks are hundredths of a second, as
// getTicks()/100 giving seconds in the relay tests shows. After 30 ms about 3 ticks have passed,
// and the bounds 2 to 49 leave room for scheduling delay.
TEST_F(TickClock, FirstReadingIsZero)
{
    gpio.resetTickClock();
    EXPECT_EQ(gpio.ticks(), 0);
    usleep(30000);
    int64_t t = getTicks();
    EXPECT_GE(t, 2);
    EXPECT_LT(t, 50);
}

// When the driver counter read fails, ticks() carries on from the last value instead of jumping or
// going back: the first reading after the failure is less than 5 ticks past the one before.
TEST_F(TickClock, DriverFailureContinuesMonotonically)
{
    gpio.resetTickClock();
    gpio.ticks();
    usleep(50000);
    int64_t before = gpio.ticks();
    board().failTicks(true);
    int64_t after = gpio.ticks();
    EXPECT_GE(after, before);
    EXPECT_LT(after - before, 5);
    // The fallback stays for good: the driver counter is not read again.
    board().failTicks(false);
    // tickReads stays the same even after the failure is cleared. Over the next 50 ms the clock
    // still advances about 5 ticks, checked as 4 to 29.
    int64_t reads = board().tickReads();
    usleep(50000);
    int64_t later = gpio.ticks();
    EXPECT_EQ(board().tickReads(), reads);
    EXPECT_GE(later - after, 4);
    EXPECT_LT(later - after, 30);
}

// With the device closed, ioctl returns -1 and the switch and LED calls return false. Ticks still
// run from the process clock: 0 right after the reset and at least 1 after 20 ms.
TEST_F(TickClock, ClosedDeviceTicksFromTheProcessClock)
{
    gpio.close();
    EXPECT_FALSE(gpio.isOpen());
    uint32_t v = 0;
    EXPECT_EQ(gpio.ioctl(GPIO_GET_STATUS, &v), -1);
    gpio.resetTickClock();
    EXPECT_EQ(gpio.ticks(), 0);
    usleep(20000);
    EXPECT_GE(gpio.ticks(), 1);
    EXPECT_FALSE(gpio.switchPort(1, true));
    EXPECT_FALSE(gpio.setPortLed(0, 1, 0));
}

// One port LED request per model.
struct LedCase {
    const char* name;
    uint32_t model;
    uint32_t ledMask;
    int port, colours, hz;
    bool ok;
    Words words;  // empty = nothing sent
};

// Lets gtest print the case name instead of the raw bytes of the struct.
void PrintTo(const LedCase& c, std::ostream* os)
{
    *os << c.name;
}

class GpioPortLed : public GpioTest, public ::testing::WithParamInterface<LedCase> {};

// Model 295 has its own request code with nine words; the other models use the five-word
// GPIO_SET_LEDS.
TEST_P(GpioPortLed, RequestPerModel)
{
    const LedCase& c = GetParam();
    setModel(c.model);
    gpio.portLedMask = c.ledMask;
    EXPECT_EQ(gpio.setPortLed(c.port, c.colours, c.hz), c.ok);
    unsigned long req = c.model == 295 ? GPIO_SET_LEDS_295 : GPIO_SET_LEDS;
    std::vector<Words> got = sent(req);
    if (c.words.empty()) {
        EXPECT_TRUE(board().requests().empty());
    } else {
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], c.words);
    }
}

// Worked case m294BlinkColour2: with mask 0x00ffff00, colour 2 on port 2 sets bit 16 + 2 = 18.
// Colour 1 would fall in the block at bit 8, and m294Off sets both blocks for port 3, bits 11 and
// 19. The last word is 1000 divided by the rate: 500 for 2 Hz here and 250 for 4 Hz in
// m295Bank1Blink. A port outside the mask, colour 4 or a negative port is refused.
INSTANTIATE_TEST_SUITE_P(
    Models, GpioPortLed,
    ::testing::Values(
        LedCase{"m267BothSteady", 267, 0xff, 0, 3, 0, true, {0x3, 0x3, 0, 0, 0}},
        LedCase{"m267Port1", 267, 0xff, 1, 1, 0, true, {0xa, 0x2, 0, 0, 0}},
        LedCase{"m271Port0", 271, 0x2, 0, 1, 0, true, {0x2, 0x2, 0, 0, 0}},
        LedCase{"m271Port1HasNone", 271, 0x2, 1, 1, 0, false, {}},
        LedCase{"m271NoColour2", 271, 0x2, 0, 2, 0, false, {}},
        LedCase{"m317Colour2", 317, 0x5, 0, 2, 0, true, {0x5, 0x1, 0, 0, 0}},
        LedCase{"m294BlinkColour2", 294, 0x00ffff00, 2, 2, 2, true, {1 << 18, 1, 3, 1, 500}},
        LedCase{"m294Off", 294, 0x00ffff00, 3, 0, 0, true, {(1 << 11) | (1 << 19), 0, 0, 0, 0}},
        LedCase{"m294NotInMask", 294, 0x00000f00 | 0x000f0000, 5, 1, 0, false, {}},
        LedCase{"m294BadColour", 294, 0x00ffff00, 0, 4, 0, false, {}},
        LedCase{"m294NegativePort", 294, 0x00ffff00, -1, 1, 0, false, {}},
        LedCase{"m295Bank0Steady", 295, 0, 1, 1, 0, true,
                {(1 << 9) | (1 << 17), 0, 0, 1 << 9, 0, 0, 0, 0, 0}},
        LedCase{"m295Bank1Blink", 295, 0, 6, 3, 4, true,
                {0, (1 << 1) | (1 << 17), 0, 1, 0, 0, 3, 1, 250}}),
    [](const ::testing::TestParamInfo<LedCase>& i) { return std::string(i.param.name); });

// An empty words list marks a pattern that setStatusLed refuses.
struct StatusCase {
    int pattern;
    Words words;
};

class GpioStatusLed : public GpioTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(GpioStatusLed, Pattern)
{
    const StatusCase& c = GetParam();
    // The return value must be true exactly when the case expects a request.
    EXPECT_EQ(gpio.setStatusLed(c.pattern), !c.words.empty());
    std::vector<Words> got = sent(GPIO_SET_LEDS);
    if (c.words.empty()) {
        EXPECT_TRUE(got.empty());
    } else {
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], c.words);
    }
}

// Every accepted pattern, 0 to 6, addresses the same first word, 8, and differs only in the
// remaining four words. Pattern 7 and pattern -1 are refused and send nothing.
INSTANTIATE_TEST_SUITE_P(
    Patterns, GpioStatusLed,
    ::testing::Values(StatusCase{0, {8, 0, 1, 0, 0}}, StatusCase{1, {8, 0xcc, 0xff, 1, 0}},
                      StatusCase{2, {8, 0x33333333, -1, 1, 0}}, StatusCase{3, {8, 1, 1, 0, 0}},
                      StatusCase{4, {8, 0xaa, 0xff, 1, 0}},
                      StatusCase{5, {8, int32_t(0x80808080), -1, 1, 0}},
                      StatusCase{6, {8, 0x7f7f7f7f, -1, 1, 0}}, StatusCase{7, {}},
                      StatusCase{-1, {}}));

// Port n maps to line bit 1 << n, so port 3 gives 8 and port 5 gives 32. A negative port is
// refused before any request. After port 3 is switched off, only 32 remains in the board's line
// state.
TEST_F(GpioLines, SwitchPort)
{
    EXPECT_FALSE(gpio.switchPort(-1, true));
    EXPECT_TRUE(board().requests().empty());
    EXPECT_TRUE(gpio.switchPort(3, true));
    EXPECT_TRUE(gpio.switchPort(5, true));
    EXPECT_TRUE(gpio.switchPort(3, false));
    EXPECT_EQ(sent(GPIO_LINE_ON), (std::vector<Words>{{8}, {32}}));
    EXPECT_EQ(sent(GPIO_LINE_OFF), (std::vector<Words>{{8}}));
    EXPECT_EQ(board().lines(), 32u);
}

// The default model 294 sends word 1 and model 307 sends word 7.
TEST_F(GpioLines, ActivityBlinkPerModel)
{
    gpio.activityBlink();
    setModel(307);
    gpio.activityBlink();
    EXPECT_EQ(sent(GPIO_ACTIVITY), (std::vector<Words>{{1}, {7}}));
}

// 'H' sets line bit 31 and records the mode in fanOnLH. 'L' sets bit 30 in place of bit 31, and
// any other character leaves both fan lines off.
TEST_F(GpioLines, FanModes)
{
    gpio.setFan('H');
    EXPECT_EQ(board().lines(), 1u << 31);
    EXPECT_EQ(fanOnLH, 'H');
    gpio.setFan('L');
    EXPECT_EQ(board().lines(), 1u << 30);
    gpio.setFan('x');
    EXPECT_EQ(board().lines(), 0u);
}

// With sw_features at 0, setRelay sends nothing. With the value 4194304, relay on sends LINE_OFF
// for bit 29 and relay off sends LINE_ON, because the relay line is active low.
TEST_F(GpioLines, RelayOnlyWithTheFeatureAndActiveLow)
{
    paramSet(pk::sw_features, "0");
    gpio.setRelay(true);
    EXPECT_TRUE(board().requests().empty());
    paramSet(pk::sw_features, "4194304");
    gpio.setRelay(true);
    gpio.setRelay(false);
    EXPECT_EQ(sent(GPIO_LINE_OFF), (std::vector<Words>{{1 << 29}}));
    EXPECT_EQ(sent(GPIO_LINE_ON), (std::vector<Words>{{1 << 29}}));
}

// Waits until n line requests were made by a beep thread.
std::vector<SimGpioRequest> lineRequests(size_t n)
{
    for (int i = 0; i < 300; ++i) {
        std::vector<SimGpioRequest> out;
        for (const SimGpioRequest& r : SimGpioBoard::get().requests())
            if (r.request == GPIO_LINE_ON || r.request == GPIO_LINE_OFF)
                out.push_back(r);
        if (out.size() >= n)
            return out;
        usleep(10000);
    }
    return {};
}

// On model 278 a double beep drives line bit 31 on, off, on, off. The lower bounds on the gaps sit
// 5 ms below 100, 250 and 100 ms.
TEST_F(GpioLines, DoubleBeepOnModel278)
{
    setModel(278);
    EXPECT_TRUE(gpio.beep(2));
    std::vector<SimGpioRequest> r = lineRequests(4);
    ASSERT_EQ(r.size(), 4u);
    const unsigned long order[4] = {GPIO_LINE_ON, GPIO_LINE_OFF, GPIO_LINE_ON, GPIO_LINE_OFF};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(r[i].request, order[i]);
        EXPECT_EQ(r[i].words, Words{int32_t(1u << 31)});
    }
    EXPECT_GE(r[1].atMs - r[0].atMs, 95);
    EXPECT_GE(r[2].atMs - r[1].atMs, 245);
    EXPECT_GE(r[3].atMs - r[2].atMs, 95);
}

// On model 295 the beeper is line bit 29 and active low, so the beep starts with LINE_OFF and ends
// with LINE_ON at least 395 ms later.
TEST_F(GpioLines, LongBeepOnModel295IsActiveLow)
{
    setModel(295);
    EXPECT_TRUE(gpio.beep(1));
    std::vector<SimGpioRequest> r = lineRequests(2);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].request, GPIO_LINE_OFF);
    EXPECT_EQ(r[1].request, GPIO_LINE_ON);
    EXPECT_EQ(r[0].words, Words{1 << 29});
    EXPECT_GE(r[1].atMs - r[0].atMs, 395);
}

// beep returns true on the default model but sends nothing, even after 50 ms.
TEST_F(GpioLines, NoBeeperOnOtherModels)
{
    EXPECT_TRUE(gpio.beep(2));
    usleep(50000);
    EXPECT_TRUE(board().requests().empty());
}

// On the default model, probe copies both masks from the board and leaves display null while
// sw_features is 0. On model 295 with sw_features 262144 it creates a display and reads no masks,
// so the log, cleared before, stays empty.
TEST_F(GpioLines, ProbeReadsMasksExceptOnModel295)
{
    board().setPortLedMask(0x0f0f00);
    board().setLineMask(0x3fff);
    paramSet(pk::sw_features, "0");
    ASSERT_TRUE(gpio.probe());
    EXPECT_EQ(gpio.portLedMask, 0x0f0f00u);
    EXPECT_EQ(gpio.lineMask, 0x3fffu);
    EXPECT_EQ(gpio.display, nullptr);
    board().clearRequests();
    setModel(295);
    paramSet(pk::sw_features, "262144");
    ASSERT_TRUE(gpio.probe());
    EXPECT_NE(gpio.display, nullptr);
    EXPECT_TRUE(board().requests().empty());
}

// The two addresses differ only in the second word of the request on LED word 2, 5 against 21.
TEST_F(GpioLines, NetworkLedByAddress)
{
    paramSet(pk::ip_addr, "198.18.0.2");
    gpio.showWlanLed();
    paramSet(pk::ip_addr, "169.254.3.4");
    gpio.showWlanLed();
    EXPECT_EQ(sent(GPIO_SET_LEDS), (std::vector<Words>{{2, 5, 0x3ff, 1, 250}, {2, 21, 0x3ff, 1, 250}}));
}

// expect is the value wlanLedMode must return. ledsOff means one request switching LED word 7 off
// must come before any other LED request.
struct WlanCase {
    const char* name;
    uint32_t model;
    const char* wifi;
    const char* mode;
    bool locked;  // snmpv1 off, dsv_sec on, http_allowed off, sessKeys on
    int expect;
    bool ledsOff;  // LED mask 7 switched off first
};

void PrintTo(const WlanCase& c, std::ostream* os)
{
    *os << c.name;
}

class GpioWlanLed : public GpioTest, public ::testing::WithParamInterface<WlanCase> {};

TEST_P(GpioWlanLed, Mode)
{
    const WlanCase& c = GetParam();
    setModel(c.model);
    paramSet(pk::wifi, c.wifi);
    paramSet(pk::wifi_mode, c.mode);
    paramSet(pk::snmpv1, c.locked ? "off" : "on");
    paramSet(pk::dsv_sec, c.locked ? "on" : "off");
    paramSet(pk::http_allowed, c.locked ? "off" : "on");
    paramSet(pk::sessKeys, c.locked ? "on" : "off");
    EXPECT_EQ(gpio.wlanLedMode(), c.expect);
    std::vector<Words> leds = sent(GPIO_SET_LEDS);
    if (c.ledsOff)
        EXPECT_EQ(leds, (std::vector<Words>{{7, 0, 1, 0, 0}}));
    else
        EXPECT_TRUE(leds.empty());
}

// In these cases only models 305 and 306 switch LED mask 7 off first. Model 306 returns 5 with the
// locked settings and 4 with the open ones, the same as infrastructure mode on 297.
INSTANTIATE_TEST_SUITE_P(
    Products, GpioWlanLed,
    ::testing::Values(WlanCase{"NoWifiHardware", 294, "on", "infra", false, 2, false},
                      WlanCase{"Infrastructure", 297, "on", "infra", false, 4, false},
                      WlanCase{"AccessPoint", 297, "on", "sap", false, 1, false},
                      WlanCase{"WifiOff", 297, "off", "infra", false, 2, false},
                      WlanCase{"Model306Locked", 306, "on", "infra", true, 5, true},
                      WlanCase{"Model306Open", 306, "on", "infra", false, 4, true},
                      WlanCase{"Model305NoWifi", 305, "on", "infra", false, 2, true}),
    [](const ::testing::TestParamInfo<WlanCase>& i) { return std::string(i.param.name); });

TEST_F(GpioLines, CloseSwitchesPortsOffFromTheLast)
{
    product_params.usb_ports_phy = 3;
    gpio.portLedMask = 0x0700;
    gpio.close();
    EXPECT_EQ(sent(GPIO_LINE_OFF), (std::vector<Words>{{4}, {2}, {1}}));
    EXPECT_EQ(sent(GPIO_SET_LEDS), (std::vector<Words>{{0x0700, 1, 3, 0, 300}}));
    EXPECT_FALSE(gpio.isOpen());
}

// switchPort makes the board write its state file under the root's sim directory, and the test
// looks for the lines field in it.
TEST_F(GpioLines, StateFileIsWritten)
{
    gpio.switchPort(2, true);
    std::ifstream f(root_ + "/sim/gpio.state");
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_NE(ss.str().find("lines on:        2\n"), std::string::npos) << ss.str();
}

// The board's request log keeps the last kSimGpioLogSize requests, oldest
// first, with every argument word (nine for the model 295 LED request).
TEST_F(GpioLines, RequestLogKeepsTheLastRequestsInOrder)
{
    struct Case {
        size_t sent;
        size_t kept;
    };
    // The sizes sit below, at and above the log size, and the last is more than twice over, so the
    // ring must wrap more than once.
    const Case cases[] = {
        {3, 3},
        {kSimGpioLogSize, kSimGpioLogSize},
        {kSimGpioLogSize + 1, kSimGpioLogSize},
        {2 * kSimGpioLogSize + 10, kSimGpioLogSize},
    };
    const int32_t mask = 0x00ffff00;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        board().clearRequests();
        // A read that changes nothing: no state file written per request.
        for (size_t i = 0; i < c.sent; ++i) {
            // The board fills word 0 with the LED mask, 0x00ffff00 from SetUp, before logging. The
            // other words pass through, and i and ~i mark each request's position.
            int32_t w[5] = {-1, int32_t(i), 1, 2, int32_t(~i)};
            ASSERT_EQ(board().request("/dev/gpio", GPIO_GET_LED_MASK, w), 0);
        }
        const std::vector<SimGpioRequest> log = board().requests();
        ASSERT_EQ(log.size(), c.kept);
        for (size_t k = 0; k < log.size(); ++k) {
            // Worked case: with 2 * kSimGpioLogSize + 10 sent and kSimGpioLogSize kept, log entry
            // 0 is request kSimGpioLogSize + 10, the oldest survivor.
            const size_t i = c.sent - c.kept + k;
            ASSERT_EQ(log[k].words, (Words{mask, int32_t(i), 1, 2, int32_t(~i)})) << k;
            ASSERT_EQ(log[k].device, "/dev/gpio");
            ASSERT_EQ(log[k].request, GPIO_GET_LED_MASK);
        }
    }
    // A model 295 LED request is logged with all nine of its words.
    int32_t leds[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_EQ(board().request("/dev/gpio", GPIO_SET_LEDS_295, leds), 0);
    EXPECT_EQ(board().requests().back().words, (Words{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    board().clearRequests();
    EXPECT_TRUE(board().requests().empty());
}

// The display (model 295 only sends anything).
class GpioDisplayQueue : public GpioTest {
protected:
    // Builds on the base setup with model 295 and a fresh LedDisplay showing HI by default. The
    // supply check is off and the error list is empty, so only the queue drives what is shown.
    void SetUp() override
    {
        GpioTest::SetUp();
        setModel(295);
        gpio.display = new LedDisplay;
        ASSERT_TRUE(paramSet(pk::disp_def, "HI"));
        paramSet(pk::disp_pwr, "off");
        paramSet(pk::disp_erVals, "");
    }
    std::vector<std::string> shown()
    {
        std::vector<std::string> out;
        for (const Words& w : sent(GPIO_SHOW_DISPLAY))
            out.push_back(std::string{char(uint32_t(w[0]) >> 24), char(w[0] >> 8 & 0xff)});
        return out;
    }
};

// A dot after the first character goes in byte 2 and a dot after the second in byte 0. The BLINK
// flags change the remaining four words, and displayText reads back the last text sent.
TEST_F(GpioDisplayQueue, RecordLayout)
{
    EXPECT_TRUE(gpio.display->show('A', 'b', LedDisplay::DOT1 | LedDisplay::BLINK1));
    EXPECT_TRUE(gpio.display->show('c', 'd', LedDisplay::DOT2 | LedDisplay::BLINK2));
    EXPECT_EQ(sent(GPIO_SHOW_DISPLAY),
              (std::vector<Words>{{int32_t('A' << 24 | '.' << 16 | 'b' << 8), 11, 15, 1, 200},
                                  {int32_t('c' << 24 | 'd' << 8 | '.'), 28, 31, 1, 50}}));
    EXPECT_EQ(board().displayText(), "cd.");
}

// show on a model other than 295 returns true without sending anything.
TEST_F(GpioDisplayQueue, OtherModelsSendNothing)
{
    setModel(294);
    EXPECT_TRUE(gpio.display->show('A', 'b', LedDisplay::QUEUE));
    EXPECT_TRUE(board().requests().empty());
}

// Queuing E1 and then E5 appends them to disp_erVals as "E1, E5". Queuing E1 again only swaps its
// flags to BLINK2, without QUEUE. It leaves the parameter untouched and keeps queued at 2.
TEST_F(GpioDisplayQueue, RequeueChangesOnlyFlags)
{
    EXPECT_TRUE(gpio.display->show('E', '1', LedDisplay::QUEUE));
    EXPECT_EQ(paramText(pk::disp_erVals), "E1");
    EXPECT_TRUE(gpio.display->show('E', '5', LedDisplay::QUEUE | LedDisplay::BLINK1));
    EXPECT_EQ(paramText(pk::disp_erVals), "E1, E5");
    paramSet(pk::disp_erVals, "untouched");
    EXPECT_TRUE(gpio.display->show('E', '1', LedDisplay::QUEUE | LedDisplay::BLINK2));
    EXPECT_EQ(paramText(pk::disp_erVals), "untouched");
    EXPECT_EQ(gpio.display->entries[0].flags, LedDisplay::BLINK2);
    EXPECT_EQ(gpio.display->queued, 2);
}

// Each refresh shows the next queued entry, then after the last one the default text, and then
// starts over.
TEST_F(GpioDisplayQueue, QueueAndDefaultTakeTurns)
{
    gpio.display->show('E', '1', LedDisplay::QUEUE | LedDisplay::BLINK1);
    gpio.display->show('E', '5', LedDisplay::QUEUE | LedDisplay::BLINK1);
    board().clearRequests();
    for (int i = 0; i < 4; ++i)
        gpio.display->refresh();
    EXPECT_EQ(shown(), (std::vector<std::string>{"E1", "E5", "HI", "E1"}));
}

// Removing an entry that is not queued returns false. The queue holds eight entries and refuses a
// ninth. Removing Q3 zeroes slot 3, and the next entry queued takes that slot.
TEST_F(GpioDisplayQueue, RemoveAndFullQueue)
{
    EXPECT_FALSE(gpio.display->show('X', 'X', LedDisplay::REMOVE));
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(gpio.display->show('Q', char('0' + i), LedDisplay::QUEUE));
    EXPECT_FALSE(gpio.display->show('Q', '9', LedDisplay::QUEUE));
    EXPECT_TRUE(gpio.display->show('Q', '3', LedDisplay::REMOVE));
    EXPECT_EQ(gpio.display->entries[3].first, 0);
    EXPECT_TRUE(gpio.display->show('Q', '9', LedDisplay::QUEUE));
    EXPECT_EQ(gpio.display->entries[3].second, '9');
}

// While HOLD shows RS, a plain show still returns true, but refresh sends nothing and RS stays on
// the display.
TEST_F(GpioDisplayQueue, HoldIgnoresEverythingElse)
{
    gpio.display->show('E', '1', LedDisplay::QUEUE);
    EXPECT_TRUE(gpio.display->show('R', 'S', LedDisplay::HOLD | LedDisplay::BLINK1));
    board().clearRequests();
    EXPECT_TRUE(gpio.display->show('A', 'B', 0));
    EXPECT_TRUE(gpio.display->refresh());
    EXPECT_TRUE(board().requests().empty());
    EXPECT_EQ(board().displayText(), "RS");
}

// With disp_pwr on, refresh reads the board status into the low two state bits. Status 1 clears
// bit 0 and queues 'E' with flags 2 | BLINK1 in slot 0; status 0 again removes that entry.
TEST_F(GpioDisplayQueue, LostSupplyQueuesE1)
{
    paramSet(pk::disp_pwr, "on");
    board().setStatus(0);  // both supplies present
    gpio.display->refresh();
    EXPECT_EQ(gpio.display->state & 3, 3u);
    EXPECT_EQ(gpio.display->entries[0].first, 0);
    board().setStatus(1);  // the first input reports a failure
    gpio.display->refresh();
    EXPECT_EQ(gpio.display->state & 3, 2u);
    EXPECT_EQ(gpio.display->entries[0].first, 'E');
    EXPECT_EQ(gpio.display->entries[0].flags, 2 | LedDisplay::BLINK1);
    board().setStatus(0);
    gpio.display->refresh();
    EXPECT_EQ(gpio.display->entries[0].first, 0);
}
}  // namespace
