/*
 * Checks the sysfs tree and the uevent datagrams the simulated host produces as devices come and
 * go. Tests plug loop devices through the fixture and read attribute files under root_ plus the
 * device's sysfs path. Event tests open a UeventSource with openUevents before acting, then
 * collect every waiting datagram with drain. Expected datagrams are built from z pieces so they
 * can be compared byte for byte, NUL separators included. Further tests cover replay of a
 * devices.conf file when the first source opens, the SD card event, and forgetting a closed
 * source.
 */
#include <sys/socket.h>
#include <cstring>
#include "sim_fixture.h"

namespace {

using usbsim_sysfs = SimHostTest;

// Each field of a datagram ends in a NUL, so joining z pieces gives exactly the bytes received.
std::string z(const char* s) { return std::string(s) + '\0'; }

// Every datagram waiting on the source.
std::vector<std::string> drain(UeventSource& src)
{
    // Keeps reading while poll reports data within 100 ms. It stops at the first 100 ms with
    // nothing, a poll error, or a receive of zero or less.
    std::vector<std::string> out;
    char buf[4096];
    pollfd p{src.fd(), POLLIN, 0};
    while (::poll(&p, 1, 100) == 1) {
        ssize_t n = src.receive(buf, sizeof buf);
        if (n <= 0)
            break;
        // Built with an explicit length so the embedded NULs are kept.
        out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
}

struct AttrCase {
    const char* file;
    const char* text;
};
class usbsim_sysfs_attr : public SimHostTest, public ::testing::WithParamInterface<AttrCase> {};

TEST_P(usbsim_sysfs_attr, LoopDeviceFilesReadAsTheKernelWrites)
{
    // On a fresh host the first device gets number 2. The dev, devnum and devpath rows rely on
    // that.
    ASSERT_EQ(plug("id=a model=loop bus=1 devpath=1.3 serial=S1"), 2);
    EXPECT_EQ(readFile(std::string("/sys/devices/simhcd/usb1/1-1.3/") + GetParam().file),
              GetParam().text);
}

// The dev minor is (bus - 1) * 128 + (devnum - 1), so bus 1 device 2 gives 189:1. The version
// field carries a leading space, as in the " 2.00" row. The test name is the attribute file name,
// which is already alphanumeric or uses an underscore.
INSTANTIATE_TEST_SUITE_P(usbsim_sysfs, usbsim_sysfs_attr,
                         ::testing::Values(AttrCase{"bMaxPower", "100mA\n"},
                                           AttrCase{"bcdDevice", "0100\n"},
                                           AttrCase{"dev", "189:1\n"},
                                           AttrCase{"manufacturer", "usbsim\n"},
                                           AttrCase{"product", "Loopback\n"},
                                           AttrCase{"serial", "S1\n"},
                                           AttrCase{"speed", "480\n"},
                                           AttrCase{"version", " 2.00\n"},
                                           AttrCase{"devpath", "1.3\n"},
                                           AttrCase{"busnum", "1\n"},
                                           AttrCase{"devnum", "2\n"}),
                         [](const auto& i) { return std::string(i.param.file); });

TEST_F(usbsim_sysfs, OptionsShowInTheAttributes)
{
    // Bus 2 with devpath 4 gives directory 2-4. speed=full shows as 12 with version 1.10, and
    // super as 5000 with version 3.00. maxpower shows with an mA suffix, and vid shows as four hex
    // digits without the 0x.
    plug("id=a model=loop bus=2 devpath=4 speed=full maxpower=500 vid=0x1234 pid=0x5678");
    const std::string d = "/sys/devices/simhcd/usb2/2-4/";
    EXPECT_EQ(readFile(d + "speed"), "12\n");
    EXPECT_EQ(readFile(d + "version"), " 1.10\n");
    EXPECT_EQ(readFile(d + "bMaxPower"), "500mA\n");
    EXPECT_EQ(readFile(d + "idVendor"), "1234\n");
    // No serial= word is given here, unlike the serial=S1 plug in the attribute cases.
    EXPECT_FALSE(std::filesystem::exists(root_ + d + "serial"));  // the model has none
    plug("id=b model=loop bus=2 devpath=5 speed=super");
    EXPECT_EQ(readFile("/sys/devices/simhcd/usb2/2-5/speed"), "5000\n");
    EXPECT_EQ(readFile("/sys/devices/simhcd/usb2/2-5/version"), " 3.00\n");
}

TEST_F(usbsim_sysfs, MinorCountsFromBusAndDeviceNumber)
{
    plug("id=a model=loop bus=2 devpath=1");
    // The second device on bus 2 gets number 3, so the minor is (2 - 1) * 128 + (3 - 1) = 130.
    ASSERT_EQ(plug("id=b model=loop bus=2 devpath=2"), 3);
    EXPECT_EQ(readFile("/sys/devices/simhcd/usb2/2-2/dev"), "189:130\n");
}

TEST_F(usbsim_sysfs, DescriptorsHoldDeviceThenWholeConfigurations)
{
    plug("id=a model=loop bus=1 devpath=1.3");
    std::string d = readFile("/sys/devices/simhcd/usb1/1-1.3/descriptors");
    // 18 bytes of device descriptor, then a 39-byte configuration: a 9-byte header, one 9-byte
    // interface and three 7-byte endpoints. Byte 1 of each is the descriptor type (1 for device, 2
    // for configuration), and byte 2 of the configuration is the low byte of wTotalLength.
    ASSERT_EQ(d.size(), 18u + 39u);
    EXPECT_EQ(d[1], 1);
    EXPECT_EQ(d[18 + 1], 2);
    EXPECT_EQ(static_cast<unsigned char>(d[18 + 2]), 39);
}

TEST_F(usbsim_sysfs, UnplugRemovesTheDirectory)
{
    plug("id=a model=loop bus=1 devpath=1.3");
    ASSERT_TRUE(std::filesystem::exists(root_ + "/sys/devices/simhcd/usb1/1-1.3/dev"));
    ASSERT_EQ(cmd("unplug id=a"), "ok");
    // The device's whole directory is gone, not only the dev file checked before.
    EXPECT_FALSE(std::filesystem::exists(root_ + "/sys/devices/simhcd/usb1/1-1.3"));
}

TEST_F(usbsim_sysfs, PciBaseForThePortMapping)
{
    // sysbase places the bus directory under the given PCI path instead of /devices/simhcd. A base
    // under /devices/kernel is refused with the exact reply "err bad sysbase".
    plug("id=a model=loop bus=3 devpath=1 sysbase=/devices/pci0000:00/0000:00:14.0");
    EXPECT_EQ(readFile("/sys/devices/pci0000:00/0000:00:14.0/usb3/3-1/busnum"), "3\n");
    EXPECT_EQ(cmd("plug id=b model=loop bus=3 devpath=2 sysbase=/devices/kernel"),
              "err bad sysbase");
}

TEST_F(usbsim_sysfs, AddAndRemoveDatagramsAreByteExact)
{
    // The source must exist before the plug, or the add datagrams are not delivered to it.
    auto src = host_->openUevents();
    ASSERT_TRUE(src);
    plug("id=a model=loop bus=1 devpath=1.3");
    std::vector<std::string> add = drain(*src);
    // MINOR 1 and DEVNAME bus/usb/001/002 both come from bus 1, device 2. BUSNUM and DEVNUM are
    // padded to three digits, and the device event takes sequence number 1.
    const std::string dev = z("add@/devices/simhcd/usb1/1-1.3") + z("ACTION=add") +
                            z("DEVPATH=/devices/simhcd/usb1/1-1.3") + z("SUBSYSTEM=usb") +
                            z("MAJOR=189") + z("MINOR=1") + z("DEVNAME=bus/usb/001/002") +
                            z("DEVTYPE=usb_device") + z("PRODUCT=1209/1/100") + z("TYPE=0/0/0") +
                            z("BUSNUM=001") + z("DEVNUM=002") + z("SEQNUM=1");
    // The interface path adds "1-1.3:1.0" (configuration 1, interface 0). INTERFACE matches the
    // loop interface's class 255, subclass 0 and protocol 0, and the event takes sequence number
    // 2.
    const std::string intf = z("add@/devices/simhcd/usb1/1-1.3/1-1.3:1.0") + z("ACTION=add") +
                             z("DEVPATH=/devices/simhcd/usb1/1-1.3/1-1.3:1.0") +
                             z("SUBSYSTEM=usb") + z("DEVTYPE=usb_interface") +
                             z("PRODUCT=1209/1/100") + z("TYPE=0/0/0") +
                             z("INTERFACE=255/0/0") + z("SEQNUM=2");
    ASSERT_EQ(add.size(), 2u);
    EXPECT_EQ(add[0], dev);
    EXPECT_EQ(add[1], intf);

    ASSERT_EQ(cmd("unplug id=a"), "ok");
    std::vector<std::string> rm = drain(*src);
    ASSERT_EQ(rm.size(), 2u);
    // Turns each "add" into "remove", which covers the header and ACTION. It then replaces
    // everything from the last SEQNUM= (the final field) with the new one.
    auto asRemove = [](std::string s, const char* seq) {
        for (size_t p; (p = s.find("add")) != std::string::npos;)
            s.replace(p, 3, "remove");
        s.replace(s.rfind("SEQNUM="), std::string::npos, z(seq));
        return s;
    };
    // Sequence numbers continue from the add events, 3 and then 4, in reverse order of the adds.
    EXPECT_EQ(rm[0], asRemove(intf, "SEQNUM=3"));  // the interfaces go first
    EXPECT_EQ(rm[1], asRemove(dev, "SEQNUM=4"));
}

TEST_F(usbsim_sysfs, DatagramIsCutAndTerminatedWithinCap)
{
    auto src = host_->openUevents();
    plug("id=a model=loop bus=1 devpath=1.3");
    // The buffer is pre-filled with 'x' so a write past the cap would show. With a cap of 10,
    // receive stores 9 characters and a NUL at buf[9], returns 9, and leaves buf[10] untouched.
    char buf[12];
    std::memset(buf, 'x', sizeof buf);
    ASSERT_EQ(src->receive(buf, 10), 9);
    EXPECT_EQ(std::string(buf), "add@/devi");
    EXPECT_EQ(buf[10], 'x');
}

TEST_F(usbsim_sysfs, DevicesConfIsReplayedOnceTheSourceOpens)
{
    // The file mixes a comment line, bare plug words and a line with the plug keyword; both device
    // lines are accepted. Before a source opens, list still answers a bare "ok".
    std::filesystem::create_directories(root_ + "/sim/usb");
    std::ofstream(root_ + "/sim/usb/devices.conf")
        << "# boot devices\nid=b model=loop bus=2 devpath=1\nplug id=c model=loop bus=2 devpath=2\n";
    EXPECT_EQ(cmd("list"), "ok");
    auto src = host_->openUevents();
    std::vector<std::string> evs = drain(*src);
    // Two devices give four datagrams, a device event and an interface event for each.
    ASSERT_EQ(evs.size(), 4u);
    // The 30 bytes run past the path into the NUL and the 'A' of ACTION, so the path must end
    // exactly at 2-1.
    EXPECT_EQ(evs[0].compare(0, 30, "add@/devices/simhcd/usb2/2-1\0A", 30), 0);
    EXPECT_EQ(evs[2].compare(0, 28, "add@/devices/simhcd/usb2/2-2"), 0);
    EXPECT_TRUE(std::filesystem::exists(root_ + "/sys/devices/simhcd/usb2/2-2/dev"));
    auto second = host_->openUevents();  // only once
    // The replay goes only to the first source that opens, so a later source gets no events for
    // the boot devices.
    EXPECT_TRUE(drain(*second).empty());
}

TEST_F(usbsim_sysfs, SdCardEventsNameTheBlockDevice)
{
    auto src = host_->openUevents();
    // The SD card gives one datagram, with no interface event. It names mmcblk0 as DEVNAME and
    // contains "kernel" nowhere.
    ASSERT_EQ(cmd("sdcard add"), "ok");
    std::vector<std::string> evs = drain(*src);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].compare(0, 4, "add@"), 0);
    EXPECT_NE(evs[0].find(z("DEVNAME=mmcblk0")), std::string::npos);
    EXPECT_EQ(evs[0].find("kernel"), std::string::npos);
}

TEST_F(usbsim_sysfs, ClosedSourceIsForgotten)
{
    auto a = host_->openUevents();
    auto b = host_->openUevents();
    a.reset();
    plug("id=a model=loop bus=1 devpath=1");
    // Plugging after one source is released still delivers both datagrams to the other source.
    EXPECT_EQ(drain(*b).size(), 2u);
}

}  // namespace
