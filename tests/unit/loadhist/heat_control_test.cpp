/*
 * Tests heatControl, which reads a model's temperature sensors into four slots and compares each
 * with its limit. Crossing a limit posts an overheating or cool-down event to the notification
 * ring, queues E6 on the display and writes a log line. On model 295 the function also switches
 * the fan with hysteresis. The HeatControl fixture starts a simulated model with monitoring on,
 * provides a display and a non-null noti, and clears the ring. Its helpers read back the E6 flags,
 * the overheating events and the log lines. One parametrised table maps each model's sensor files
 * to their slots and limits.
 */
#include "heat_control.h"
#include "load_fixture.h"
#include "../platform/board_fixture.h"
#include "notify.h"
#include "param_access.h"

#include <gtest/gtest.h>

namespace {
constexpr const char* kHwmon0 = "/sys/class/hwmon/hwmon0/temp1_input";
constexpr const char* kHwmon1 = "/sys/class/hwmon/hwmon1/temp1_input";
constexpr const char* kHwmon2 = "/sys/class/hwmon/hwmon2/temp1_input";
constexpr const char* kHwmon3 = "/sys/class/hwmon/hwmon3/temp1_input";
constexpr const char* kThermal = "/sys/devices/virtual/thermal/thermal_zone0/temp";
constexpr const char* kPhy307 =
    "/sys/devices/platform/soc/soc:internal-regs/f1072004.mdio/mdio_bus/"
    "f1072004.mdio-mii/f1072004.mdio-mii:00/vyr_gpy211_temp";
// A value heatControl never writes, so a slot left alone stays recognisable.
constexpr int kUntouched = -999;

Notify* someNotify()
{
    // An aligned static buffer gives noti a non-null value, which is all these tests need for
    // notifications to count as on.
    alignas(16) static unsigned char object[64];
    return reinterpret_cast<Notify*>(object);
}

class HeatControl : public LoadFixture {
protected:
    void startModel(const std::string& product, const std::string& tree)
    {
        // A moniflags value of 1 is what lets overheating reach the log (see
        // NoLogLineWithoutTheErrorCategory).
        start(product, tree, {"monitoring = on", "moniflags = 1", "fan_on = off"});
        if (!gpio.display) {
            gpio.display = new LedDisplay;
            ownDisplay_ = true;
        }
        // The fan turns whenever it is asked to.
        SimGpioBoard::get().setStatus(0x4);
        noti = someNotify();
        ASSERT_TRUE(NotiRing::lock());
        // Every slot is set to event 0, so events() sees only what heatControl posts during the
        // test.
        for (int i = 0; i < NotiRing::kRingSlots; ++i)
            NotiRing::slot(i) = NotiEvent{0, -1, "", "", "", ""};
        NotiRing::unlock();
    }
    void TearDown() override
    {
        noti = nullptr;
        // The display is deleted only if this fixture created it.
        if (ownDisplay_) {
            delete gpio.display;
            gpio.display = nullptr;
        }
        LoadFixture::TearDown();
    }
    // The display queue is the model 295's.
    static int e6Flags()
    {
        for (const LedDisplay::Entry& e : gpio.display->entries)
            if (e.first == 'E' && e.second == '6')
                return e.flags;
        // -1 when E6 is not in the queue.
        return -1;
    }
    // The overheating events in the ring, as "value:text".
    static std::vector<std::string> events()
    {
        std::vector<std::string> out;
        // If the ring cannot be locked, no events are reported.
        if (!NotiRing::lock())
            return out;
        for (int i = 0; i < NotiRing::kRingSlots; ++i) {
            const NotiEvent& e = NotiRing::slot(i);
            if (e.event == evOverheat)
                out.push_back(std::to_string(e.value) + ":" + e.text1);
        }
        NotiRing::unlock();
        return out;
    }
    std::vector<std::string> heatLines()
    {
        std::vector<std::string> out;
        // A trailing carriage return is dropped, and each line is kept from the "Heat control: "
        // prefix on.
        for (std::string l : logLines()) {
            if (!l.empty() && l.back() == '\r')
                l.pop_back();
            if (l.find("Heat control: ") != std::string::npos)
                out.push_back(l.substr(l.find("Heat control: ")));
        }
        return out;
    }
    bool ownDisplay_ = false;
};

TEST_F(HeatControl, OneWarningThenOneCoolDown)
{
    startModel("295", "295");
    setSensor(kHwmon0, "60000");
    int t[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
    // At 60 °C, below 295's limit of 70, the reading still lands in slot 1 and the result is 1.
    EXPECT_EQ(heatControl(t), 1);
    EXPECT_EQ(t[1], 60);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(e6Flags(), -1);

    setSensor(kHwmon0, "80000");
    heatControl(t);
    // The event value is the slot, 1.
    EXPECT_EQ(events(), std::vector<std::string>{"1:Device warning overheating 80°C limit:70°C"});
    EXPECT_EQ(e6Flags(), LedDisplay::BLINK1);
    EXPECT_EQ(heatLines(), std::vector<std::string>{"Heat control: Device warning overheating 80°C limit:70°C"});

    // Staying hot, or back at the limit, says nothing more.
    setSensor(kHwmon0, "85000");
    heatControl(t);
    setSensor(kHwmon0, "70000");
    // 70 °C is at the limit, not over it, so this call stays quiet too. A null output array still
    // lets the check run.
    heatControl(nullptr);
    EXPECT_EQ(events().size(), 1u);
    EXPECT_EQ(heatLines().size(), 1u);

    setSensor(kHwmon0, "69000");
    // Falling below the limit posts one cool-down and removes E6. Staying cool posts nothing more.
    heatControl(t);
    EXPECT_EQ(events(), (std::vector<std::string>{"1:Device warning overheating 80°C limit:70°C",
                                                  "1:Device cool down, now 69°C limit:70°C"}));
    EXPECT_EQ(e6Flags(), -1) << "E6 taken out of the queue";
    EXPECT_EQ(heatLines().size(), 2u);
    heatControl(t);
    EXPECT_EQ(events().size(), 2u);

    // A second overheating warns again.
    setSensor(kHwmon0, "71000");
    heatControl(t);
    EXPECT_EQ(events().size(), 3u);
}

TEST_F(HeatControl, NoLogLineWithoutTheErrorCategory)
{
    startModel("295", "295");
    // A moniflags value of 2 lacks the bit that 1 sets: the event is still posted, but no line is
    // logged.
    paramSet(pk::moniflags, "2");
    setSensor(kHwmon0, "80000");
    heatControl(nullptr);
    EXPECT_EQ(events().size(), 1u);
    EXPECT_TRUE(heatLines().empty());
}

TEST_F(HeatControl, NotificationsOffStillShowsE6)
{
    startModel("295", "295");
    // Without noti there is no ring event, but E6 and the log line remain.
    noti = nullptr;
    setSensor(kHwmon0, "80000");
    heatControl(nullptr);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(e6Flags(), LedDisplay::BLINK1);
    EXPECT_EQ(heatLines().size(), 1u);
}

// The model and file under test, the text written to the file, the slot expected to change and its
// value in degrees, and whether a warning follows.
struct SlotCase {
    const char* name;
    const char* product;
    const char* path;
    const char* text;
    int slot;        // -1: no slot reads the file
    int degrees;
    bool warning;
};

void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.name; }

class HeatControlSlots : public HeatControl, public ::testing::WithParamInterface<SlotCase> {};

// Each model's tree stays below the limits; one file changes.
TEST_P(HeatControlSlots, SensorSetsAndLimits)
{
    const SlotCase& c = GetParam();
    // Model 305-hw3 uses model 315's sensor tree.
    startModel(c.product, std::string(c.product) == "305-hw3" ? "315" : c.product);
    int before[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
    // A first call records the tree's own readings. Every slot except the tested one must match it
    // afterwards.
    heatControl(before);
    setSensor(c.path, c.text);
    int t[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
    heatControl(t);
    for (int i = 0; i < 4; ++i) {
        if (i != c.slot) {
            EXPECT_EQ(t[i], before[i]) << "slot " << i;
        }
    }
    if (c.slot >= 0) {
        EXPECT_EQ(t[c.slot], c.degrees);
    }
    std::vector<std::string> ev = events();
    if (c.warning) {
        ASSERT_EQ(ev.size(), 1u);
        // The warning's value, before the colon, must be the slot that changed.
        EXPECT_EQ(ev[0].substr(0, ev[0].find(':')), std::to_string(c.slot));
    } else {
        EXPECT_TRUE(ev.empty()) << ev[0];
    }
}

// Millidegrees round to the nearest degree: 70499 gives 70 and 70500 gives 71, which exceeds 70.
// Text that does not parse leaves the slot untouched. The 307 PHY file holds whole degrees. The
// main limit is 115.
INSTANTIATE_TEST_SUITE_P(
    Models, HeatControlSlots,
    ::testing::Values(
        SlotCase{"Main115", "296", kHwmon3, "115000", 0, 115, false},
        SlotCase{"Main116", "296", kHwmon3, "116000", 0, 116, true},
        SlotCase{"RoundsDown", "296", kHwmon1, "70499", 2, 70, false},
        SlotCase{"RoundsUp", "296", kHwmon1, "70500", 2, 71, true},
        SlotCase{"Phy71", "296", kHwmon2, "71000", 3, 71, true},
        SlotCase{"Garbage", "296", kHwmon1, "very hot", 2, kUntouched, false},
        SlotCase{"ThermalNotOn296", "296", kThermal, "200000", -1, 0, false},
        SlotCase{"Model315Thermal", "315", kThermal, "116000", 0, 116, true},
        SlotCase{"Model315NoHwmon3", "315", kHwmon3, "200000", -1, 0, false},
        SlotCase{"Model305hw3Thermal", "305-hw3", kThermal, "116000", 0, 116, true},
        SlotCase{"Model307Main", "307", kHwmon0, "116000", 0, 116, true},
        SlotCase{"Model307MainAt115", "307", kHwmon0, "115000", 0, 115, false},
        SlotCase{"Model307PhyWhole", "307", kPhy307, "116", 3, 116, true},
        SlotCase{"Model307PhyAt115", "307", kPhy307, "115", 3, 115, false},
        SlotCase{"Model307NoHwmon1", "307", kHwmon1, "99000", -1, 0, false},
        SlotCase{"Model317Slot1", "317", kHwmon0, "71000", 1, 71, true},
        SlotCase{"Model317Slot2", "317", kHwmon1, "71000", 2, 71, true},
        SlotCase{"Model317NoSlot3", "317", kHwmon2, "150000", -1, 0, false}),
    [](const ::testing::TestParamInfo<SlotCase>& i) { return std::string(i.param.name); });

TEST_F(HeatControl, Model317ReadsOnlyItsTwoSlots)
{
    // Its tree holds 99 °C in the files of slots 0 and 3 of other models.
    startModel("317", "317");
    int t[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
    heatControl(t);
    // Model 317 writes only slots 1 and 2.
    EXPECT_EQ(t[0], kUntouched);
    EXPECT_EQ(t[1], 5);
    EXPECT_EQ(t[2], -9) << "rounded towards zero";
    EXPECT_EQ(t[3], kUntouched);
    EXPECT_TRUE(events().empty());
}

// ---- Fan hysteresis on model 295 ----

class HeatControlFan : public HeatControl {
protected:
    // The first word of a fan request, and the status bit that reports the fan turning.
    static constexpr int32_t kFanLine = 1 << 30;
    static constexpr uint32_t kTurning = 0x4;
    void SetUp() override
    {
        // Status 0 means the fan is not turning yet. Clearing the requests leaves only the ones
        // this test causes.
        startModel("295", "295");
        // The tree: 36, 41, 47, 53 °C; limits 115, 70, 70, 70.
        SimGpioBoard::get().setStatus(0);
        SimGpioBoard::get().clearRequests();
    }
    // Counts the requests of this kind that name the fan line.
    static int switched(unsigned long req)
    {
        int n = 0;
        for (const SimGpioRequest& r : boardtest::sent(req))
            n += r.words[0] == kFanLine;
        return n;
    }
    static int switchedOn() { return switched(GPIO_LINE_OFF); }  // the line is active low
    static int switchedOff() { return switched(GPIO_LINE_ON); }
    void turning(bool on) { SimGpioBoard::get().setStatus(on ? kTurning : 0); }
    // A zeroed output array. Passing it, rather than null, is what allows the fan to be switched.
    int t[4] = {};
};

TEST_F(HeatControlFan, OnAtLimitMinusNine)
{
    // Slot 1's limit is 70, so 61 (70 - 9) switches the fan on and 60 does not.
    setSensor(kHwmon0, "60000");
    heatControl(t);
    EXPECT_EQ(switchedOn(), 0);
    setSensor(kHwmon0, "61000");
    heatControl(t);
    EXPECT_EQ(switchedOn(), 1);
    EXPECT_EQ(fanMode.load(), 1);
    EXPECT_EQ(switchedOff(), 0);
}

TEST_F(HeatControlFan, MainSensorCountsAgainstItsOwnLimit)
{
    // hwmon3 is the main sensor with a limit of 115: 106 switches on and 105 does not.
    setSensor(kHwmon3, "105000");
    heatControl(t);
    EXPECT_EQ(switchedOn(), 0);
    setSensor(kHwmon3, "106000");
    heatControl(t);
    EXPECT_EQ(switchedOn(), 1);
}

TEST_F(HeatControlFan, OffOnlyWhenAllAreBelowLimitMinusFourteen)
{
    setSensor(kHwmon2, "65000");
    heatControl(t);
    ASSERT_EQ(switchedOn(), 1);
    // The fan now reports turning, so the rule for switching off applies.
    turning(true);
    SimGpioBoard::get().clearRequests();

    setSensor(kHwmon2, "60000");  // below the switch-on point, fan stays on
    heatControl(t);
    setSensor(kHwmon2, "55000");
    setSensor(kHwmon1, "56000");  // one still at limit - 14
    heatControl(t);
    EXPECT_EQ(switchedOff(), 0);
    EXPECT_EQ(switchedOn(), 0);

    // Every slot is now below its limit minus 14, so the fan goes off.
    setSensor(kHwmon1, "55000");
    heatControl(t);
    EXPECT_EQ(switchedOff(), 1);
    EXPECT_EQ(fanMode.load(), 0);
}

TEST_F(HeatControlFan, NotSwitchedWithoutTheOutputArray)
{
    setSensor(kHwmon2, "65000");
    // A null array means no fan request, even above the switch-on point.
    heatControl(nullptr);
    EXPECT_EQ(switchedOn(), 0);
}

TEST_F(HeatControlFan, OtherModelsHaveNoFanRule)
{
    // The 295 setup from SetUp is ended before model 294 starts. On 294, 65 °C switches nothing.
    TearDown();
    startModel("294", "294");
    SimGpioBoard::get().clearRequests();
    setSensor(kHwmon2, "65000");
    heatControl(t);
    EXPECT_EQ(switchedOn(), 0);
}

}  // namespace
