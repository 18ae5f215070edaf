// Run by ctest under `unshare -n`: the watcher on the kernel's own uevents
// of a namespace of its own, from a tap device the test creates.
#include "devtable.h"
#include "hotplug.h"
#include "usbhost.h"
#include "own_netns.h"
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

class usb_hotplug_netlink : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skips without root or a network namespace of its own, since adding a tap device needs
        // root and the uevents read must be that namespace's own.
        if (!ownNetns() || ::geteuid() != 0)
            GTEST_SKIP() << "needs root in a network namespace of its own (unshare -n)";
        src_ = usbHost().openUevents();
        ASSERT_TRUE(src_);
    }
    // The next datagram as the watcher reads it: its length, 0 dropped.
    ssize_t next()
    {
        pollfd p{src_->fd(), POLLIN, 0};
        // Waits at most 3 seconds. A timeout is returned as -ETIMEDOUT, which stays apart from the
        // 0 that receive gives for a dropped datagram.
        if (::poll(&p, 1, 3000) != 1)
            return -ETIMEDOUT;
        return src_->receive(buf_, sizeof buf_);
    }
    std::unique_ptr<UeventSource> src_;
    char buf_[4096];
};

TEST_F(usb_hotplug_netlink, TapDeviceEventTakenUpWithoutARecord)
{
    ASSERT_EQ(std::system("ip tuntap add dev hp0 mode tap"), 0);
    bool seen = false;
    for (int i = 0; i < 20 && !seen; ++i) {
        ssize_t n = next();
        ASSERT_GT(n, 0);
        // Other uevents caused by creating the tap device are skipped; 28 is the length of the
        // compared prefix.
        if (std::strncmp(buf_, "add@/devices/virtual/net/hp0", 28) != 0)
            continue;
        seen = true;
        Listen2UDev watcher;
        // The network device's event is taken up, returning true, but no record is filled, as the
        // loop below checks.
        EXPECT_TRUE(watcher.onUevent(buf_, size_t(n)));
    }
    EXPECT_TRUE(seen);
    for (const UsbDev& d : myDevs)
        EXPECT_EQ(d.state, 0);
    std::system("ip tuntap del dev hp0 mode tap");
}

TEST_F(usb_hotplug_netlink, ForgedUsbEventFromUserSpaceDropped)
{
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    ASSERT_GE(fd, 0);
    sockaddr_nl me{};
    me.nl_family = AF_NETLINK;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    // The forged USB add is sent to multicast group 1 from a user-space socket, and receive must
    // report it as dropped with 0.
    to.nl_groups = 1;
    const char forged[] = "add@/devices/forged/usb1/1-1\0ACTION=add\0DEVPATH=/devices/forged/usb1/1-1\0"
                          "DEVTYPE=usb_device\0PRODUCT=1209/1/100\0TYPE=0/0/0\0BUSNUM=001\0DEVNUM=002";
    ASSERT_EQ(::sendto(fd, forged, sizeof forged, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(sizeof forged));
    EXPECT_EQ(next(), 0);
    ::close(fd);
}

}  // namespace
