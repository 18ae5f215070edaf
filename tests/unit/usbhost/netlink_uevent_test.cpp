// Run by ctest under `unshare -n`: the kernel's uevents of this namespace
// only, from a tap device the test creates.
#include "usbhost.h"
#include "own_netns.h"
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// SetUp skips unless the test is root in a network namespace of its own, since the tests add tap
// devices with ip and expect to see only their own uevents.
class usbhost_netlink : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ownNetns() || ::geteuid() != 0)
            GTEST_SKIP() << "needs root in a network namespace of its own (unshare -n)";
        src_ = makeLinuxUsbHost()->openUevents();
        ASSERT_TRUE(src_);
    }
    // The next datagram the source hands out, with its result.
    ssize_t next(std::string* out, size_t cap = 4096)
    {
        pollfd p{src_->fd(), POLLIN, 0};
        if (::poll(&p, 1, 3000) != 1)
            return -ETIMEDOUT;
        std::string buf(cap, 'x');
        ssize_t n = src_->receive(&buf[0], cap);
        if (n > 0) {
            EXPECT_EQ(buf[static_cast<size_t>(n)], '\0');
            out->assign(buf.data(), static_cast<size_t>(n));
        }
        return n;
    }
    std::unique_ptr<UeventSource> src_;
};

TEST_F(usbhost_netlink, KernelEventOfANewTapDeviceArrives)
{
    ASSERT_EQ(std::system("ip tuntap add dev t0 mode tap"), 0);
    std::string ev;
    bool seen = false;
    for (int i = 0; i < 20 && !seen; ++i) {
        ssize_t n = next(&ev);
        ASSERT_GT(n, 0);
        // A uevent starts with action@devpath, so its first 27 bytes identify the tap's add event.
        // Up to 20 datagrams are read because others may come before it.
        seen = ev.compare(0, 27, "add@/devices/virtual/net/t0") == 0;
    }
    EXPECT_TRUE(seen);
    // Fields are separated by NUL bytes. The explicit length 11 keeps the NUL in the needle, so
    // the match must end where a field ends.
    EXPECT_NE(ev.find(std::string("ACTION=add\0", 11)), std::string::npos);
    std::system("ip tuntap del dev t0 mode tap");
}

TEST_F(usbhost_netlink, LongDatagramIsCutAndTerminated)
{
    ASSERT_EQ(std::system("ip tuntap add dev t1 mode tap"), 0);
    std::string ev;
    // With room for 16 bytes only 15 are kept, because the last byte goes to the terminator.
    ASSERT_EQ(next(&ev, 16), 15);
    EXPECT_EQ(ev, std::string("add@/devices/vi"));
    std::system("ip tuntap del dev t1 mode tap");
}

TEST_F(usbhost_netlink, DatagramFromUserSpaceIsDropped)
{
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    ASSERT_GE(fd, 0);
    sockaddr_nl me{};
    me.nl_family = AF_NETLINK;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    // Group 1 is the one kernel uevents are multicast to. The source drops the forged datagram, so
    // next returns 0 and leaves ev as it was.
    to.nl_groups = 1;
    const char forged[] = "add@/devices/forged\0ACTION=add\0SUBSYSTEM=usb";
    ASSERT_EQ(::sendto(fd, forged, sizeof forged, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(sizeof forged));
    std::string ev = "untouched";
    EXPECT_EQ(next(&ev), 0);
    EXPECT_EQ(ev, "untouched");
    ::close(fd);
}

}  // namespace
