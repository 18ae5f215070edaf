// Power limits: the armed flags, which devices a cut blames, the hourly
// record's buffers and the models that check at all.
#include "usb_fixture.h"
#include "mailbox.h"
#include "periodic.h"
#include "powerlimit.h"
#include "paramdefs.h"
#include "ptable.h"
#include "server.h"
#include "ticks.h"

#include <filesystem>
#include <fstream>

namespace {
using namespace usbtest;

// Fixture for power-limit checks on model 295, whose port groups are loaded into slot2Grp. SetUp
// resets the limits and removes every sensor file. TearDown clears owner mailboxes and devices,
// restores the product, and switches ports 1..8 back on with a commit, since a cut leaves "fail"
// in the parameter table.
class usb_powerlimit : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        saved_ = product_params;
        useModel(295);
        resetPowerLimits();
        std::error_code ec;
        // Each test then creates only the sensors it means to read; the error_code overload keeps
        // a missing directory from throwing.
        std::filesystem::remove_all(root() + "/sys/class/hwmon", ec);
        // Plug times reach back two minutes.
        SimGpioBoard::get().advanceTicks(20000);
    }
    void TearDown() override
    {
        for (int s = 0; s < kMaxUsbDevs; ++s)
            setSlotOwnerBox(s, nullptr);
        for (UsbDev& d : myDevs)
            d.reset(0);
        product_params = saved_;
        for (int p = 1; p <= 8; ++p)
            paramSet(pk::dsv_ppwr_, p, "on");
        paramTable().commit();
    }

    // Sets the model and copies its port-to-group table, so group lookups and port counts match
    // that model.
    static void useModel(uint32_t id)
    {
        product_params.hw_project = id;
        UsbModelSize size = usbModelSize(id, 20);
        for (int i = 0; i < kUsbPorts; ++i)
            slot2Grp[i] = size.groups[i];
    }

    static void sensor(int g, const std::string& text)
    {
        // Writes the text to the group's current file under the test root, making its directory
        // first.
        std::string path = root() + currentSensorPath(g);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << text;
    }

    // A published device on port, plugged secs seconds ago.
    static void device(int slot, int port, int secs, UsbDevState state = USB_DEV_PUBLISHED)
    {
        UsbDev& d = myDevs[slot];
        // muxOut runs only when muxIn reports it took the lock.
        int locked = muxIn(&d, "test");
        d.state = state;
        d.port = port;
        // Ticks run at 100 a second: 61 seconds is 6100 ticks before now. The 20000-tick advance
        // in SetUp keeps now larger than any age used here.
        d.plugTick = uint32_t(getTicks() - int64_t(secs) * 100);
        std::snprintf(d.manufacturer, sizeof d.manufacturer, "Maker%d", slot);
        std::snprintf(d.productName, sizeof d.productName, "Gadget%d", slot);
        if (locked)
            muxOut(&d);
    }

    // A cut port reads "fail" as its power setting.
    static bool cut(int port) { return paramText(pk::dsv_ppwr_, port) == "fail"; }

    struct Reading {
        int currents[4] = {};
        int counts[4] = {};
    };
    static Reading check()
    {
        Reading r;
        // Fills four per-group record values and counts of ports in use.
        portCurrentCheck(r.currents, r.counts);
        return r;
    }

    ProductParams saved_;
};

TEST_F(usb_powerlimit, FirstOverloadAfterBelowOnlyDisarmsTheNextCuts)
{
    device(0, 6, 61);
    device(1, 7, 119);
    device(2, 8, 120);  // plugged two minutes before: not blamed
    device(3, 6, 60);   // too fresh, but its port goes with the other
    device(4, 5, 90);   // group 0
    sensor(1, "500000\n");
    check();
    EXPECT_TRUE(powerGroupArmed(1));
    // 985000 rounds to 985, above group 1's limit of 970 for this model. The first overload after
    // a below reading only disarms; the next check cuts ports 6 and 7 (61 s and 119 s old),
    // sparing port 8 (120 s) and port 5 in group 0.
    sensor(1, "985000\n");
    check();
    EXPECT_FALSE(powerGroupArmed(1));
    for (int p : {5, 6, 7, 8})
        EXPECT_FALSE(cut(p)) << p;
    check();
    EXPECT_TRUE(cut(6));
    EXPECT_TRUE(cut(7));
    EXPECT_FALSE(cut(8));
    EXPECT_FALSE(cut(5));
    // The cut commit switched the ports off.
    EXPECT_EQ(SimGpioBoard::get().lines() & (3u << 5), 0u);
}

TEST_F(usb_powerlimit, OverloadRightAfterStartCutsAtOnce)
{
    device(0, 7, 90);
    // 970000 rounds exactly to the limit 970, which counts as overload. With no below reading
    // first, the group was never armed and the cut is immediate.
    sensor(1, "970000");
    check();
    EXPECT_TRUE(cut(7));
    EXPECT_FALSE(powerGroupArmed(1));
}

TEST_F(usb_powerlimit, MissingOrEmptyFileSkipsTheGroup)
{
    device(0, 2, 90);
    device(1, 7, 90);
    slotStat[1] = 100;
    slotStat[6] = 100;
    // Group 0 has no file and group 1 an empty one. Both are skipped: no arming, no counts despite
    // the use counts, and a record of 0.
    sensor(1, "");  // unreadable: nothing in it
    Reading r = check();
    EXPECT_FALSE(cut(2));
    EXPECT_FALSE(cut(7));
    EXPECT_FALSE(powerGroupArmed(0));
    EXPECT_EQ(r.counts[0], 0);
    EXPECT_EQ(r.counts[1], 0);
    EXPECT_EQ(r.currents[1], 0);
}

// Two connected devices of one port (behind a hub), both blamed: the port
// is released once, and its owner told once.
TEST_F(usb_powerlimit, ConnectedDeviceOwnerIsToldByMailOnce)
{
    device(0, 6, 100, USB_DEV_CONNECTED);
    device(1, 6, 80, USB_DEV_CONNECTED);
    auto box = std::make_shared<ClientMailbox>();
    setSlotOwnerBox(0, box);
    setSlotOwnerBox(1, box);
    sensor(1, "999999");
    check();
    // Both devices are let go; the owner's client is told once.
    auto items = box->take();
    // Both devices are taken away with PortReset, but only the first item carries the notice for
    // port 6; the second has code 0.
    ASSERT_EQ(items.size(), 2u);
    for (const MailItem& it : items) {
        EXPECT_EQ(it.kind, MailItem::TakeAway);
        EXPECT_EQ(it.reason, TakeReason::PortReset);
    }
    EXPECT_EQ(items[0].notice.code, 19);
    EXPECT_EQ(items[0].notice.kind, 2);
    EXPECT_EQ(items[0].notice.port, 6);
    EXPECT_EQ(items[1].notice.code, 0);
    EXPECT_TRUE(cut(6));
}

TEST_F(usb_powerlimit, CountsPortsInUsePerGroup)
{
    slotStat[0] = 100;  // group 0
    slotStat[4] = 101;  // group 0
    // Any non-zero use count counts its port once: 100, 101 and 1 each add one, and 0 adds none.
    slotStat[5] = 1;    // group 1
    slotStat[7] = 0;
    sensor(0, "100000");
    sensor(1, "100000");
    Reading r = check();
    EXPECT_EQ(r.counts[0], 2);
    EXPECT_EQ(r.counts[1], 1);
    EXPECT_EQ(r.counts[2], 0);
}

struct Rounding {
    const char* text;
    int record;  // (12 c + 50) / 100 with c = (v + 500) / 1000
};
// Lets gtest print the sensor text in failure messages.
std::ostream& operator<<(std::ostream& o, const Rounding& r)
{
    return o << '"' << r.text << '"';
}
class usb_powerlimit_rounding : public usb_powerlimit, public ::testing::WithParamInterface<Rounding> {};

TEST_P(usb_powerlimit_rounding, RecordValue)
{
    sensor(0, GetParam().text);
    Reading r = check();
    EXPECT_EQ(r.currents[0], GetParam().record);
}

// "4499" gives c = 4 and (48 + 50) / 100 = 0, and "499" gives c = 0. The oversized reading is
// clamped rather than overflowing.
INSTANTIATE_TEST_SUITE_P(usb_powerlimit, usb_powerlimit_rounding,
                         ::testing::Values(Rounding{"0", 0}, Rounding{"499", 0}, Rounding{"4499", 0},
                                           Rounding{"4500", 1},        // c = 5: (60 + 50) / 100
                                           Rounding{"985000", 118},    // (11820 + 50) / 100
                                           Rounding{"1999499", 240},   // c = 1999: 23988 + 50
                                           Rounding{"abc", 0},         // garbage reads as 0
                                           Rounding{"99999999999999999999999", 120000}));  // clamped

// Model, number of groups it checks, and the per-group limit in the sensor's rounded unit; groups
// past the count have limit 0.
struct Gating {
    uint32_t model;
    int groups;
    int limit[4];
};
std::ostream& operator<<(std::ostream& o, const Gating& g)
{
    return o << "model " << g.model;
}
class usb_powerlimit_models : public usb_powerlimit, public ::testing::WithParamInterface<Gating> {};

// Each group of the model: one reading just below its limit arms it, one
// at the limit then disarms it; groups beyond the model's stay untouched.
TEST_P(usb_powerlimit_models, GroupsAndLimits)
{
    const Gating& m = GetParam();
    useModel(m.model);
    for (int g = 0; g < 4; ++g)
        sensor(g, std::to_string((m.limit[g] ? m.limit[g] : 600) * 1000 - 501));
    Reading below = check();
    for (int g = 0; g < 4; ++g) {
        EXPECT_EQ(powerGroupArmed(g), g < m.groups) << g;
        EXPECT_EQ(below.currents[g] != 0, g < m.groups) << g;
    }
    for (int g = 0; g < m.groups; ++g)
        sensor(g, std::to_string(m.limit[g] * 1000 - 500));
    check();
    for (int g = 0; g < 4; ++g)
        EXPECT_FALSE(powerGroupArmed(g)) << g;
}

TEST_P(usb_powerlimit_models, ServerLoopRunsTheCheckOnlyWhereThereAreSensors)
{
    const Gating& m = GetParam();
    useModel(m.model);
    sensor(0, "100000");
    // Static so the captureless lambda, stored as a plain function in the hooks, can write to it.
    static int records[4];
    UsbPeriodicHooks hooks{nullptr, portCurrentCheck,
                           [](int, const int*, const int* currents, const int*) {
                               std::copy(currents, currents + 4, records);
                               return true;
                           }};
    std::fill(records, records + 4, -1);
    UsbPeriodic duties(m.model, hooks);
    duties.pass(getTicks());
    // 100000 gives c = 100 and (1200 + 50) / 100 = 12. For models without groups the record still
    // arrives, but holds 0 instead of the -1 fill.
    EXPECT_EQ(records[0], m.groups ? 12 : 0);
}

INSTANTIATE_TEST_SUITE_P(usb_powerlimit, usb_powerlimit_models,
                         ::testing::Values(Gating{294, 2, {600, 600, 0, 0}}, Gating{295, 4, {2000, 970, 800, 800}},
                                           Gating{287, 0, {}}, Gating{307, 0, {}}));

TEST_F(usb_powerlimit, GroupIndexesOutsideTheTableAreRefused)
{
    // Group indexes -1 and 4 lie outside the four-entry table: no sensor path, and nothing is cut.
    EXPECT_EQ(currentSensorPath(-1), nullptr);
    EXPECT_EQ(currentSensorPath(4), nullptr);
    EXPECT_EQ(cutPowerGroup(4), 0);
    EXPECT_EQ(cutPowerGroup(-1), 0);
    // A record with a port beyond the port count is never blamed.
    device(0, 21, 90);
    device(1, 0, 90);
    EXPECT_EQ(cutPowerGroup(0), 0);
}
}  // namespace
