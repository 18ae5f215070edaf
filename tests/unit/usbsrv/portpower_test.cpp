// Port power cycles and the per-port use counts with their LEDs.
#include "usb_fixture.h"
#include "gpio_driver.h"
#include "hotplug.h"
#include "ticks.h"

namespace {
using namespace usbtest;

class usb_portpower : public BoardTest {
protected:
    // The lines switched on (true) and off (false), in order.
    static std::vector<std::pair<uint32_t, bool>> lineRequests()
    {
        std::vector<std::pair<uint32_t, bool>> out;
        for (const SimGpioRequest& r : SimGpioBoard::get().requests())
            if (r.request == GPIO_LINE_ON || r.request == GPIO_LINE_OFF)
                out.push_back({uint32_t(r.words[0]), r.request == GPIO_LINE_ON});
        return out;
    }
    // The lit colour bits of the last LED request for a 0-based port, or -1.
    static int lastLed(int p)
    {
        int lit = -1;
        uint32_t both = (1u << (8 + p)) | (1u << (16 + p));
        for (const SimGpioRequest& r : SimGpioBoard::get().requests())
            if (r.request == GPIO_SET_LEDS && uint32_t(r.words[0]) == both)
                lit = (r.words[1] & (1 << (8 + p)) ? 1 : 0) | (r.words[1] & (1 << (16 + p)) ? 2 : 0);
        return lit;
    }
};

TEST_F(usb_portpower, PowerCycleSwitchesBackOnWhenDue)
{
    // The tick clock also runs on by itself: the check before the end
    // leaves it ten seconds, more than a busy machine takes between steps.
    powerCyclePort(3, 6000);
    auto lines = lineRequests();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::make_pair(uint32_t(1u << 3), false));
    SimGpioBoard::get().advanceTicks(5000);
    checkPortPowerCycles();
    EXPECT_EQ(lineRequests().size(), 1u);
    EXPECT_NE(portPowerTimer(3), 0);
    SimGpioBoard::get().advanceTicks(1000);
    checkPortPowerCycles();
    lines = lineRequests();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], std::make_pair(uint32_t(1u << 3), true));
    EXPECT_EQ(portPowerTimer(3), 0);
    checkPortPowerCycles();
    EXPECT_EQ(lineRequests().size(), 2u);
}

TEST_F(usb_portpower, NewCycleMovesTheEnd)
{
    // Steps of tens of seconds: the tick clock runs on by itself too.
    powerCyclePort(0, 6000);
    SimGpioBoard::get().advanceTicks(4000);
    powerCyclePort(0, 6000);
    SimGpioBoard::get().advanceTicks(4000);  // past the first end
    checkPortPowerCycles();
    EXPECT_EQ(lineRequests().size(), 2u);  // two offs, no on yet
    SimGpioBoard::get().advanceTicks(2000);
    checkPortPowerCycles();
    EXPECT_EQ(lineRequests().back(), std::make_pair(1u, true));
}

TEST_F(usb_portpower, CycleEndKeepsThePortSetting)
{
    // A port switched off on its page, or cut by the power limit, while a
    // quirk's power cycle runs stays off when the cycle ends.
    const struct {
        const char* setting;
        bool switchedOn;
    } cases[] = {{"on", true}, {"off", false}, {"fail", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        SimGpioBoard::get().clearRequests();
        powerCyclePort(1, 6000);
        paramSet(pk::dsv_ppwr_, 2, c.setting);
        SimGpioBoard::get().advanceTicks(6000);
        checkPortPowerCycles();
        EXPECT_EQ(portPowerTimer(1), 0);
        auto lines = lineRequests();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), std::make_pair(uint32_t(1u << 1), c.switchedOn));
        paramSet(pk::dsv_ppwr_, 2, "on");
    }
}

TEST_F(usb_portpower, IndexesOutsideThePortsIgnored)
{
    for (int p : {-1, 20, 1000}) {
        powerCyclePort(p, 1);
        EXPECT_EQ(portPowerTimer(p), 0);
    }
    EXPECT_TRUE(lineRequests().empty());
    for (int port : {0, 21, -3}) {
        portPlugged(port);
        portUnplugged(port);
        portConnected(port);
        portReleased(port);
    }
    for (const auto& s : slotStat)
        EXPECT_EQ(s.load(), 0);
}

TEST_F(usb_portpower, PowerCycleUnplugsAndReplugsTheDevice)
{
    Listen2UDev* t = new Listen2UDev;
    int id = t->start(0x8000);
    ASSERT_TRUE(waitFor([t] { return t->listening(); }));
    int n = plug("id=pc model=loop port=4");
    ASSERT_TRUE(waitFor([] { return paramText(pk::usb_slot_, 1) == "4"; }));
    EXPECT_EQ(snap(0).devnum, n);
    powerCyclePort(3, 100);
    EXPECT_TRUE(waitFor([] { return paramText(pk::usb_manu_, 1) == "-" && snap(0).state == 0; }));
    SimGpioBoard::get().advanceTicks(100);
    checkPortPowerCycles();
    EXPECT_TRUE(waitFor([] { return paramText(pk::usb_slot_, 1) == "4"; }));
    EXPECT_EQ(snap(0).state, 2);
    EXPECT_NE(snap(0).devnum, n);  // a new device number after power-on
    stopTask(t, id);
}

// One step of the use count of port 2 and what follows.
struct Step {
    void (*step)(int port);
    int count;
    int led;  // colour bits of the LED afterwards (-1: no request yet)
};

TEST_F(usb_portpower, UseCountDrivesTheLed)
{
    const Step steps[] = {
        {portPlugged, 100, 1},   {portConnected, 101, 2}, {portConnected, 102, 2},
        {portReleased, 101, 2},  {portPlugged, 201, 2},   {portReleased, 200, 1},
        {portReleased, 200, 1},  {portUnplugged, 100, 1}, {portUnplugged, 0, 0},
    };
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        steps[i].step(2);
        EXPECT_EQ(slotStat[1].load(), steps[i].count) << "step " << i;
        EXPECT_EQ(lastLed(1), steps[i].led) << "step " << i;
    }
}

TEST_F(usb_portpower, UnplugWithClientsLeftResetsTheCount)
{
    slotStat[2] = 102;  // one device, two clients
    portUnplugged(3);
    EXPECT_EQ(slotStat[2].load(), 0);
    EXPECT_EQ(lastLed(2), 0);
    slotStat[2] = 201;  // a device stays: its client stays counted
    portUnplugged(3);
    EXPECT_EQ(slotStat[2].load(), 101);
}

TEST_F(usb_portpower, LedStaysWhenThePortIsNotPowered)
{
    paramSet(pk::dsv_ppwr_, 2, "off");
    portPlugged(2);
    SimGpioBoard::get().clearRequests();
    portUnplugged(2);
    EXPECT_EQ(slotStat[1].load(), 0);
    EXPECT_EQ(lastLed(1), -1);
}

TEST_F(usb_portpower, NoCountsWithoutPortLeds)
{
    uint32_t saved = product_params.hw_project;
    product_params.hw_project = 271;
    portPlugged(1);
    portConnected(1);
    EXPECT_EQ(slotStat[0].load(), 0);
    EXPECT_EQ(lastLed(0), -1);
    product_params.hw_project = saved;
}

}  // namespace
