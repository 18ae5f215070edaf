// The hot-plug watcher on the simulated host: devices plugged and unplugged
// through the control socket, effects polled with a bound.
#include "usb_fixture.h"
#include "gpio_driver.h"
#include "hotplug.h"
#include "moni.h"
#include "notify.h"
#include "sdslot.h"
#include <sys/stat.h>
#include <cstring>

namespace {
using namespace usbtest;

// Stands in for the SD card task: counts its reload messages.
class SdStandIn : public Task {
public:
    SdStandIn() : Task("SdStandIn") {}
    // Only waits, so the task does nothing but handle messages.
    void run() override
    {
        for (;;)
            wait(-1);
    }
    unsigned msgHdlr(PipeMsg* m) override
    {
        // Each message carrying PM_RELOAD counts once. The flag is removed from the returned
        // flags, and the other flags pass through.
        if (m->flags & PM_RELOAD)
            ++hups;
        return m->flags & ~PM_RELOAD;
    }
    // Atomic because the task's thread increments it while the test thread reads it.
    static std::atomic<int> hups;
};
std::atomic<int> SdStandIn::hups{0};

class usb_hotplug : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        task_ = new Listen2UDev;
        id_ = task_->start(0x8000);
        ASSERT_GT(id_, 0);
        Listen2UDev* t = task_;
        // Waits until the watcher listens, so events from the test's plugs are not missed.
        ASSERT_TRUE(waitFor([t] { return t->listening(); }));
    }
    void TearDown() override
    {
        stopTask(task_, id_);
        // Sets the table size back to 16 after a test that lowers it.
        setUsbMaxDevs(16);
    }

    // The slot holding the published device bus/devnum, or -1.
    static int slotOf(int bus, int devnum)
    {
        for (int i = 0; i < kMaxUsbDevs; ++i) {
            UsbDevData d = snap(i);
            // A state above 1 counts as published; USB_DEV_PUBLISHED reads as 2.
            if (d.state > 1 && d.bus == bus && d.devnum == devnum)
                return i;
        }
        return -1;
    }
    static int published()
    {
        int n = 0;
        for (int i = 0; i < kMaxUsbDevs; ++i)
            n += snap(i).state > 1;
        return n;
    }
    // Plugs a device on port 8 and waits for it: every event sent before
    // it has been handled then. Unplugs it again.
    void sentinel()
    {
        int n = plug("id=sentinel model=loop port=8");
        // The sentinel's port lies on bus 3, hence the bus number in the lookup.
        EXPECT_TRUE(waitFor([&] { return slotOf(3, n) >= 0; })) << "sentinel not published";
        sim().command("unplug id=sentinel");
        EXPECT_TRUE(waitFor([&] { return slotOf(3, n) < 0; }));
    }
    static std::vector<std::vector<int32_t>> ledRequests()
    {
        std::vector<std::vector<int32_t>> out;
        // Keeps only the words of LED-setting requests, oldest first, so back() is the latest.
        for (const SimGpioRequest& r : SimGpioBoard::get().requests())
            if (r.request == GPIO_SET_LEDS)
                out.push_back(r.words);
        return out;
    }
    // Everything the monitoring log holds so far.
    static std::string moniLog()
    {
        std::string all;
        std::error_code ec;
        // A missing directory sets ec and ends the loop at once, giving an empty log.
        for (const auto& e : std::filesystem::directory_iterator(root() + "/var/moni/monitor", ec)) {
            std::ifstream in(e.path());
            std::stringstream ss;
            ss << in.rdbuf();
            all += ss.str();
        }
        return all;
    }
    // True when the notification ring holds the event for the port with
    // the loop device's texts.
    static bool ringHolds(uint32_t event, int port)
    {
        // The ring is read under its lock; if the lock cannot be taken, nothing is found.
        if (!NotiRing::lock())
            return false;
        bool found = false;
        for (int i = 0; i < NotiRing::kRingSlots && !found; ++i) {
            const NotiEvent& e = NotiRing::slot(i);
            // text3 must be empty, matching the plug made with an empty serial.
            found = e.event == event && e.value == port && std::strcmp(e.text1, "usbsim") == 0 &&
                    std::strcmp(e.text2, "Loopback") == 0 && e.text3[0] == 0;
        }
        NotiRing::unlock();
        return found;
    }
    static int simctl(const std::string& args)
    {
        // Returns the shell's status, which the tests expect to be 0.
        std::string cmd = "python3 " APPLIANCE_SOURCE_DIR "/tools/usbsim/simctl " + args;
        return std::system(cmd.c_str());
    }
    Listen2UDev* task_ = nullptr;
    int id_ = -1;
};

TEST_F(usb_hotplug, PlugPublishesAndUnplugClears)
{
    paramSet(pk::monitoring, "on");
    paramSet(pk::moniflags, "8");
    alignas(16) static unsigned char fakeNotify[64];
    // noti points at a zeroed, aligned static block for this test and is set back to null at the
    // end.
    noti = reinterpret_cast<Notify*>(fakeNotify);
    ASSERT_EQ(simctl("plug id=k model=loop port=1 serial="), 0);
    // The watcher sets the parameters on its own thread, so the test polls with a bound. The log
    // is read before the assert, so a failure can print it.
    bool up = waitFor([] { return paramText(pk::usb_manu_, 1) == "usbsim"; });
    std::string plugLog = moniLog();
    std::printf("after plug: usb_manu_1=%s usb_prod_1=%s usb_slot_1=%s\n",
                paramText(pk::usb_manu_, 1).c_str(), paramText(pk::usb_prod_, 1).c_str(),
                paramText(pk::usb_slot_, 1).c_str());
    ASSERT_TRUE(up);
    EXPECT_EQ(paramText(pk::usb_prod_, 1), "Loopback");
    // An empty serial is shown as "?".
    EXPECT_EQ(paramText(pk::usb_sern_, 1), "?");
    EXPECT_EQ(paramText(pk::usb_slot_, 1), "1");
    EXPECT_EQ(paramText(pk::usb_vendid_, 1), "1209");
    EXPECT_EQ(paramText(pk::usb_prodid_, 1), "0001");
    EXPECT_EQ(paramText(pk::usb_owner_, 1), "Available");
    EXPECT_NE(plugLog.find("USB port: USB device (usbsim / Loopback / ) has been connected to USB port 1."),
              std::string::npos)
        << plugLog;
    UsbDevData d = snap(0);
    EXPECT_EQ(d.state, 2);
    EXPECT_EQ(d.port, 1);
    EXPECT_EQ(d.level, 2);
    // 0x11 is the folded devpath of the port-1 device, as in the devpathCode cases.
    EXPECT_EQ(d.pathCode, 0x11);
    EXPECT_EQ(d.verMajor, 2);
    EXPECT_EQ(d.speed, 3);
    EXPECT_EQ(d.nodeMajor, 189);
    EXPECT_EQ(d.maxPower, 100);
    EXPECT_EQ(d.relHigh, 1);
    EXPECT_EQ(d.curConfig, -1);
    // A published device with no client leaves 100 in its slot status, and a connected client adds
    // 1 (see UnplugFixesUpClientCounts).
    EXPECT_EQ(slotStat[0].load(), 100);
    auto leds = ledRequests();
    ASSERT_FALSE(leds.empty());
    EXPECT_EQ(leds.back()[0], (1 << 8) | (1 << 16));  // port 1: both colour bits
    EXPECT_EQ(leds.back()[1], 1 << 8);                // colour 1 lit

    EXPECT_TRUE(ringHolds(evDevAttached, 1));

    SimGpioBoard::get().clearRequests();
    ASSERT_EQ(simctl("unplug id=k"), 0);
    bool down = waitFor([] { return paramText(pk::usb_manu_, 1) == "-"; });
    std::string unplugLog = moniLog();
    std::printf("after unplug: usb_manu_1=%s usb_slot_1=%s\n", paramText(pk::usb_manu_, 1).c_str(),
                paramText(pk::usb_slot_, 1).c_str());
    ASSERT_TRUE(down);
    for (const char* key : {"usb_prod_", "usb_sern_", "usb_vendid_", "usb_prodid_", "usb_owner_"})
        EXPECT_EQ(paramText(key, 1), "-") << key;
    EXPECT_EQ(paramText(pk::usb_slot_, 1), "0");
    EXPECT_TRUE(waitFor([] { return snap(0).state == 0; }));
    // stat:0064 is the slot status 100 written in hex.
    EXPECT_NE(unplugLog.find("has been disconnected from USB port 1 (stat:0064)."), std::string::npos)
        << unplugLog;
    EXPECT_EQ(slotStat[0].load(), 0);
    leds = ledRequests();
    ASSERT_FALSE(leds.empty());
    EXPECT_EQ(leds.back()[1], 0);  // dark
    EXPECT_TRUE(ringHolds(evDevDetached, 1));
    noti = nullptr;
}

// A client may connect a device the moment it is listed; the plug event's
// parameters (owner "Available", the ids an "ids" port checks) must not
// land after that and overwrite the owner. The plug event is held in its
// log line (the log lock is taken here) while the device is watched.
TEST_F(usb_hotplug, ParametersSetBeforeTheDeviceIsListed)
{
    paramSet(pk::monitoring, "on");
    paramSet(pk::moniflags, "8");
    // Holding moniMutex stops the watcher inside the plug event's log line. The 2-second wait then
    // shows whether the device is listed before that line is done.
    ASSERT_EQ(pthread_mutex_lock(&moniMutex), 0);
    ASSERT_EQ(simctl("plug id=k model=hid port=1 vid=0x1234"), 0);
    const bool early = waitFor([] { return published() > 0; }, 2000);
    const std::string owner = paramText(pk::usb_owner_, 1), vendor = paramText(pk::usb_vendid_, 1);
    pthread_mutex_unlock(&moniMutex);
    // If the device was already listed while the lock was held, its owner and vendor must already
    // be set then; otherwise only the later checks apply.
    if (early) {
        EXPECT_EQ(owner, "Available");
        EXPECT_EQ(vendor, "1234");
    }
    ASSERT_TRUE(waitFor([] { return published() > 0; }, 10000));
    EXPECT_EQ(paramText(pk::usb_owner_, 1), "Available");
    EXPECT_EQ(paramText(pk::usb_vendid_, 1), "1234");
    ASSERT_EQ(simctl("unplug id=k"), 0);
    EXPECT_TRUE(waitFor([] { return published() == 0; }, 10000));
}

TEST_F(usb_hotplug, HubsWithoutSubclassIgnored)
{
    int hub0 = plug("id=h0 model=raw port=2 file=" + fixturePath("hub_9_0.hex"));
    int hub1 = plug("id=h1 model=raw port=3 file=" + fixturePath("hub_9_1.hex"));
    // Only the hub from hub_9_1 is published. The sentinel shows that the event for hub_9_0 was
    // handled before its absence is checked.
    EXPECT_TRUE(waitFor([&] { return slotOf(1, hub1) >= 0; }));
    sentinel();
    EXPECT_EQ(slotOf(1, hub0), -1);
}

TEST_F(usb_hotplug, RefusedDevicesLeaveNoRecord)
{
    // A HID interface on a port where HID is off, and the ignored hub id.
    paramSet(pk::dsv_hid_, 2, "off");
    int kbd = plug("id=kbd model=hid port=2");
    int smsc = plug("id=smsc model=loop port=3 vid=0x0424 pid=0x2740");
    // The sentinel ensures that both refused plugs were handled before their absence is checked.
    sentinel();
    EXPECT_EQ(slotOf(1, kbd), -1);
    EXPECT_EQ(slotOf(1, smsc), -1);
    EXPECT_EQ(published(), 0);
    EXPECT_EQ(paramText(pk::usb_manu_, 1), "-");
    // The same keyboard where HID is on.
    int kbd2 = plug("id=kbd2 model=hid port=4");
    EXPECT_TRUE(waitFor([&] { return slotOf(1, kbd2) >= 0; }));
}

TEST_F(usb_hotplug, FullTableIgnoresFurtherDevices)
{
    // With two slots, the third device finds the table full and is not taken up when a slot frees
    // later, so only b remains.
    setUsbMaxDevs(2);
    int a = plug("id=a model=loop port=1");
    int b = plug("id=b model=loop port=2");
    ASSERT_TRUE(waitFor([&] { return slotOf(1, a) >= 0 && slotOf(1, b) >= 0; }));
    int c = plug("id=c model=loop port=3");
    sim().command("unplug id=a");
    ASSERT_TRUE(waitFor([&] { return slotOf(1, a) < 0; }));
    EXPECT_EQ(slotOf(1, c), -1);
    EXPECT_EQ(published(), 1);
}

TEST_F(usb_hotplug, NamesFromTheIdList)
{
    int a = plug("id=a model=loop port=1 manufacturer=");
    int b = plug("id=b model=loop port=2 manufacturer=Acme product= vid=0xabcd pid=0x1234");
    ASSERT_TRUE(waitFor([&] { return slotOf(1, a) >= 0 && slotOf(1, b) >= 0; }));
    // With no manufacturer text, "Generic" and the product name from the id list for 1209/0001 are
    // used.
    EXPECT_STREQ(snap(slotOf(1, a)).manufacturer, "Generic");
    EXPECT_STREQ(snap(slotOf(1, a)).productName, "pid.codes Test PID");
    // The vendor line replaces what sysfs said.
    EXPECT_STREQ(snap(slotOf(1, b)).manufacturer, "Fixture Vendor");
    EXPECT_STREQ(snap(slotOf(1, b)).productName, "Fixture Gadget");
    // Parameters are numbered from 1, so the slot index plus 1.
    int n = slotOf(1, b) + 1;
    EXPECT_TRUE(waitFor([n] { return paramText(pk::usb_manu_, n) == "Fixture Vendor"; }));
}

TEST_F(usb_hotplug, ControlBytesInTextsReplaced)
{
    int a = plug("id=a model=loop port=1 manufacturer=Ev\x01l");
    ASSERT_TRUE(waitFor([&] { return slotOf(1, a) >= 0; }));
    // The 0x01 byte in the manufacturer text shows as '?'.
    EXPECT_STREQ(snap(slotOf(1, a)).manufacturer, "Ev?l");
}

TEST_F(usb_hotplug, FirstConfigurationWorkaround)
{
    int q = plug("id=q model=loop port=1 vid=0x04b4 pid=0x1235");
    int p = plug("id=p model=loop port=2");
    ASSERT_TRUE(waitFor([&] { return slotOf(1, q) >= 0 && slotOf(1, p) >= 0; }));
    // Vendor 0x04b4 with pid 0x1235 is published with curConfig 0, while the other device keeps
    // -1.
    EXPECT_EQ(snap(slotOf(1, q)).curConfig, 0);
    EXPECT_EQ(snap(slotOf(1, p)).curConfig, -1);
}

TEST_F(usb_hotplug, UnplugFixesUpClientCounts)
{
    // A client counted on a port whose device goes: nothing stays counted.
    int a = plug("id=a model=loop port=1");
    ASSERT_TRUE(waitFor([&] { return slotOf(1, a) >= 0; }));
    // A client counted on port 1 raises the status from 100 to 101. Removing the device must bring
    // it down to 0, not 1.
    portConnected(1);
    EXPECT_EQ(slotStat[0].load(), 101);
    sim().command("unplug id=a");
    ASSERT_TRUE(waitFor([&] { return slotOf(1, a) < 0; }));
    EXPECT_EQ(slotStat[0].load(), 0);
}

TEST_F(usb_hotplug, SdCardEventsReachTheSdTask)
{
    SdStandIn::hups = 0;
    SdStandIn* sd = new SdStandIn;
    int sdId = sd->start(0x8000);
    ASSERT_GT(sdId, 0);
    // SdCard::tid routes SD reload messages to this task; it is set back to 0 before the task
    // stops.
    SdCard::tid = sdId;
    EXPECT_EQ(sim().command("sdcard add"), "ok");
    EXPECT_TRUE(waitFor([] { return SdStandIn::hups.load() == 1; }));
    Listen2UDev direct;
    std::string change = std::string("change@/devices/platform/simsd/block/mmcblk0") + '\0' +
                         "ACTION=change" + '\0' + "DEVNAME=mmcblk0" + '\0';
    // A change event for the SD block device returns false and must not send a second reload, so
    // the count stays 1 after the sentinel.
    EXPECT_FALSE(direct.onUevent(change.data(), change.size()));
    sentinel();
    EXPECT_EQ(SdStandIn::hups.load(), 1);
    SdCard::tid = 0;
    stopTask(sd, sdId);
}

// ---- single datagrams ----

std::string uevent(const std::vector<std::string>& parts)
{
    std::string s;
    // Appends a NUL after each part: the header first, then the KEY=VALUE fields.
    for (const std::string& p : parts) {
        s += p;
        s.push_back('\0');
    }
    return s;
}

const std::string kDevpath = "DEVPATH=/devices/simhcd/usb1/1-1.1";

struct BadEvent {
    const char* what;
    std::string datagram;
};

class usb_hotplug_Datagrams : public BoardTest, public ::testing::WithParamInterface<BadEvent> {};

TEST_P(usb_hotplug_Datagrams, IgnoredWithoutARecord)
{
    int n = plug("id=x model=loop bus=1 devpath=1.1");
    std::string d = GetParam().datagram;
    // Replaces DEVNUM=N with the real device number, so each case differs from a valid plug only
    // in its one fault.
    size_t at = d.find("DEVNUM=N");
    if (at != std::string::npos)
        d.replace(at, 8, "DEVNUM=" + std::to_string(n));
    Listen2UDev watcher;
    // Each bad datagram must leave every record empty and the manufacturer parameter at "-".
    watcher.onUevent(d.data(), d.size());
    for (const UsbDev& r : myDevs)
        EXPECT_EQ(r.state, 0);
    EXPECT_EQ(paramText(pk::usb_manu_, 1), "-");
}

// The cases cover a change action, a missing or malformed BUSNUM or PRODUCT, a datagram without
// NUL separators, a remove for an unknown DEVNUM, and an interface event.
INSTANTIATE_TEST_SUITE_P(
    usb_hotplug, usb_hotplug_Datagrams,
    ::testing::Values(
        BadEvent{"change", uevent({"change@/x", "ACTION=change", kDevpath, "DEVTYPE=usb_device",
                                   "PRODUCT=1209/1/100", "TYPE=0/0/0", "BUSNUM=001", "DEVNUM=N"})},
        BadEvent{"no_busnum", uevent({"add@/x", kDevpath, "DEVTYPE=usb_device", "PRODUCT=1209/1/100",
                                      "TYPE=0/0/0", "DEVNUM=N"})},
        BadEvent{"bad_busnum", uevent({"add@/x", kDevpath, "DEVTYPE=usb_device", "PRODUCT=1209/1/100",
                                       "TYPE=0/0/0", "BUSNUM=1x", "DEVNUM=N"})},
        BadEvent{"bad_product", uevent({"add@/x", kDevpath, "DEVTYPE=usb_device", "PRODUCT=zz",
                                        "TYPE=0/0/0", "BUSNUM=001", "DEVNUM=N"})},
        BadEvent{"no_product", uevent({"add@/x", kDevpath, "DEVTYPE=usb_device", "TYPE=0/0/0",
                                       "BUSNUM=001", "DEVNUM=N"})},
        BadEvent{"no_nul", std::string("add@/x DEVTYPE=usb_device BUSNUM=001 DEVNUM=2")},
        BadEvent{"unknown_remove", uevent({"remove@/x", kDevpath, "DEVTYPE=usb_device", "MAJOR=189",
                                           "MINOR=77", "PRODUCT=1209/1/100", "TYPE=0/0/0",
                                           "BUSNUM=001", "DEVNUM=99"})},
        BadEvent{"interface", uevent({"add@/x", kDevpath + "/1-1.1:1.0", "DEVTYPE=usb_interface",
                                      "PRODUCT=1209/1/100", "TYPE=0/0/0"})}),
    [](const ::testing::TestParamInfo<BadEvent>& i) { return std::string(i.param.what); });

class usb_hotplug_Direct : public BoardTest {};

TEST_F(usb_hotplug_Direct, RemoveMatchesTheWholeIdentity)
{
    int n = plug("id=x model=loop bus=1 devpath=1.1");
    Listen2UDev watcher;
    std::string add = uevent({"add@/devices/simhcd/usb1/1-1.1", kDevpath, "DEVTYPE=usb_device",
                              "PRODUCT=1209/1/100", "TYPE=0/0/0", "BUSNUM=001",
                              "DEVNUM=" + std::to_string(n)});
    ASSERT_TRUE(watcher.onUevent(add.data(), add.size()));
    ASSERT_EQ(snap(0).state, 2);
    // Bus, devnum and node match, but PRODUCT differs, so this remove matches nothing and the
    // record stays published.
    std::string other = uevent({"remove@/devices/simhcd/usb1/1-1.1", kDevpath, "DEVTYPE=usb_device",
                                "MAJOR=189", "MINOR=" + std::to_string(snap(0).nodeMinor),
                                "PRODUCT=1209/2/100", "TYPE=0/0/0", "BUSNUM=001",
                                "DEVNUM=" + std::to_string(n)});
    EXPECT_TRUE(watcher.onUevent(other.data(), other.size()));
    EXPECT_EQ(snap(0).state, 2);
    EXPECT_EQ(paramText(pk::usb_manu_, 1), "usbsim");
    // An owned device is not cleared by the watcher: it waits for its owner.
    myDevs[0].owner = reinterpret_cast<ioFile*>(&watcher);
    std::string rm = other;
    // The 14 characters cover "PRODUCT=1209/2", so the remove now matches the whole identity.
    rm.replace(rm.find("PRODUCT=1209/2"), 14, "PRODUCT=1209/1");
    EXPECT_TRUE(watcher.onUevent(rm.data(), rm.size()));
    EXPECT_EQ(snap(0).state, 2);
    // An owned record is only marked gone, with removal pending; finishRemove empties it once the
    // owner is dropped.
    EXPECT_TRUE(snap(0).gone);
    EXPECT_TRUE(myDevs[0].removePending.load());
    myDevs[0].owner = nullptr;
    finishRemove(&myDevs[0]);
    EXPECT_EQ(snap(0).state, 0);
    EXPECT_EQ(paramText(pk::usb_manu_, 1), "-");
}

// ---- the umask ----

TEST_F(usb_hotplug_Direct, UmaskLeftAloneModesExplicit)
{
    // Sets umask 027 during the watcher's run; the value read back afterwards shows the watcher
    // left it as set.
    mode_t old = ::umask(027);
    EXPECT_TRUE(prepareUsbFs());
    Listen2UDev* t = new Listen2UDev;
    int id = t->start(0x8000);
    ASSERT_TRUE(waitFor([t] { return t->listening(); }));
    int n = plug("id=u model=loop port=1");
    EXPECT_TRUE(waitFor([&] { return snap(0).state == 2 && snap(0).devnum == n; }));
    stopTask(t, id);
    mode_t now = ::umask(old);
    EXPECT_EQ(now, mode_t(027));
    // The kernel host's node layer gives the modes whatever the umask.
    if (::geteuid() != 0)
        GTEST_SKIP() << "mknod needs root";
    ::umask(0);
    std::unique_ptr<UsbHost> linux = makeLinuxUsbHost();
    // Creates dev/bus/usb/009/007 under the test root, with the bus and device numbers zero-padded
    // to three digits.
    ASSERT_EQ(linux->makeNode(9, 7, 189, 1030), 0);
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::stat((root() + "/dev/bus/usb/009").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode_t(0755));
    ASSERT_EQ(::stat((root() + "/dev/bus/usb/009/007").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode_t(0600));
}

}  // namespace
