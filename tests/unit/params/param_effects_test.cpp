/*
 * Checks the production side effects against a real task and the simulated board. Syslog reloads
 * must reach a running forwarder task. The SD slot state and the backup copy go through real files
 * of a temporary root. A table commit must drive GPIO lines, LEDs and the display. The tests
 * change globals (slot state, product_params, the simulation switch, sw_features) and reset them
 * at their end.
 */
#include "fixture.h"
#include "gpio.h"
#include "gpio_driver.h"
#include "param_access.h"
#include "paths.h"
#include "product.h"
#include "sdslot.h"
#include "sim_gpio.h"
#include "simboard.h"
#include "task.h"
#include <unistd.h>
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

// A stand-in syslog forwarder: counts the reload messages it receives.
class Forwarder : public Task {
public:
    explicit Forwarder(std::atomic<int>* reloads) : Task("SysLogNg"), reloads_(reloads) {}
    void run() override
    {
        for (;;)
            receive();
    }
    unsigned msgHdlr(PipeMsg* msg) override
    {
        if (msg->flags & PM_RELOAD)
            ++*reloads_;
        // The returned flags keep every bit except the reload bit.
        return msg->flags & ~PM_RELOAD;
    }

private:
    std::atomic<int>* reloads_;
};

template <class P>
bool eventually(P pred)
{
    // Polls for about five seconds at most (500 steps of 10 ms), then checks once more.
    for (int i = 0; i < 500; ++i) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

TEST(ParamEffectsProduction, SyslogReloadReachesARunningForwarder)
{
    ParamEffects& e = defaultParamEffects();
    // No task named SysLogNg runs yet, so posting fails.
    EXPECT_FALSE(e.postSysLogNg()) << "none runs";
    std::atomic<int> reloads{0};
    auto* f = new Forwarder(&reloads);
    ASSERT_GE(f->start(0), 0);
    EXPECT_TRUE(e.postSysLogNg());
    EXPECT_TRUE(eventually([&] { return reloads.load() == 1; }));
    PipeMsg fin = pmFIN;
    Task::postByName("SysLogNg", &fin);
    // Once the FIN message has stopped the task, posting by name is expected to return 0.
    EXPECT_TRUE(eventually([] {
        PipeMsg none = {0, 0, 0, 0};
        return Task::postByName("SysLogNg", &none) == 0;
    }));
}

TEST(ParamEffectsProduction, SlotStateAndBackupCopy)
{
    TempRoot root;
    ParamEffects& e = defaultParamEffects();
    SdCard::slots.state = SD_READONLY;
    EXPECT_EQ(e.sdSlotState(), SD_READONLY);
    SdCard::slots.state = SD_REMOVED;

    root.write("/etc/params.dat", " dsv_port = 9200\n");
    int fd = e.tempFile();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(e.copyFileToFd(sysPath("/etc/params.dat").c_str(), fd));
    char buf[64] = {};
    // 17 is the length of the written line, counting the leading space and the newline; pread
    // reads from offset 0 because the copy left the offset at the end.
    ASSERT_EQ(pread(fd, buf, sizeof buf - 1, 0), 17);
    EXPECT_STREQ(buf, " dsv_port = 9200\n");
    close(fd);
}

using Words = std::vector<int32_t>;

std::vector<Words> sent(unsigned long req)
{
    std::vector<Words> out;
    for (const SimGpioRequest& r : SimGpioBoard::get().requests())
        if (r.request == req)
            out.push_back(r.words);
    return out;
}

// The production effects of a commit reach the simulated board's GPIO.
TEST(ParamEffectsProduction, CommitDrivesTheSimulatedBoard)
{
    TempRoot root;
    setenv("APPLIANCE_SIM", "1", 1);
    reloadSimBoard();
    ProductParams saved = product_params;
    product_params.hw_project = 294;
    product_params.usb_ports_phy = 4;
    ASSERT_TRUE(gpio.open());
    // Clearing the request log makes sent() see only the requests of this test.
    SimGpioBoard::get().reset();
    gpio.portLedMask = 0x00ffff00;
    gpio.display = new LedDisplay;
    std::string features = paramText(pk::sw_features);
    // The saved text is put back at the end of the test.
    paramSet(pk::sw_features, "4194304");  // the relay

    PTable t(fixtureParams());
    t.ref(pk::dsv_ppwr_, 3)->setFromString("off");
    t.ref(pk::relay_ctrl)->setFromString("eve");
    t.commit();

    // Port 3 maps to bit 2 of the request word.
    EXPECT_EQ(sent(GPIO_LINE_OFF), (std::vector<Words>{{1 << 2}})) << "port 3 off";
    EXPECT_EQ(sent(GPIO_SET_LEDS).size(), 1u) << "its LED";
    EXPECT_EQ(sent(GPIO_LINE_ON), (std::vector<Words>{{1 << 29}})) << "relay off (active low)";

    // Only disp_def changes before the second commit, so exactly one display request is expected.
    product_params.hw_project = 295;  // the model with the display
    t.ref(pk::disp_def)->setFromString("A1");
    t.commit();
    EXPECT_EQ(sent(GPIO_SHOW_DISPLAY).size(), 1u);
    EXPECT_EQ(SimGpioBoard::get().displayText(), "A1");

    // Cleanup runs in reverse order: the objects are released, the feature word and product are
    // restored, the display is freed and nulled, and the simulation is switched off and reloaded.
    t.clear();
    paramSet(pk::sw_features, features.c_str());
    delete gpio.display;
    gpio.display = nullptr;
    product_params = saved;
    unsetenv("APPLIANCE_SIM");
    reloadSimBoard();
}

}  // namespace
