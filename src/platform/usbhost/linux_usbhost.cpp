/*
 * Implements the USB host seam directly with system calls. LinuxUsbHost makes sure sysfs is
 * mounted and /dev/bus/usb exists, creates character nodes from bus and device numbers, and opens
 * them as LinuxUsbDeviceFile objects. Each LinuxUsbDeviceFile operation is one usbfs ioctl, mmap
 * or munmap on the descriptor it owns. NetlinkUeventSource reads the kernel's device events. Every
 * path goes through sysPath, every failure comes back as a negative errno, and each object closes
 * its descriptor when destroyed.
 */
#include "linux_usbhost.h"
#include "paths.h"
#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// If a failed call left errno at 0, this still reports -EIO, so no failure can look like success.
int negErrno() { return errno ? -errno : -EIO; }

// ioctl with the result convention of the seam: >= 0 as the kernel gave it.
int ioc(int fd, unsigned long req, void* arg)
{
    // A non-negative kernel result is passed through unchanged, since some requests return a
    // count; -1 becomes -errno, for example -ENODEV once the device is unplugged.
    int r = ::ioctl(fd, req, arg);
    return r < 0 ? negErrno() : r;
}

// Owns the descriptor handed to it by open and closes it in the destructor; interface, endpoint
// and configuration numbers are copied into locals whose addresses the ioctls read.
class LinuxUsbDeviceFile : public UsbDeviceFile {
public:
    explicit LinuxUsbDeviceFile(int fd) : fd_(fd) {}
    ~LinuxUsbDeviceFile() override { ::close(fd_); }
    int pollFd() const override { return fd_; }
    int control(usbdevfs_ctrltransfer* ct) override { return ioc(fd_, USBDEVFS_CONTROL, ct); }
    int submitUrb(usbdevfs_urb* urb) override { return ioc(fd_, USBDEVFS_SUBMITURB, urb); }
    int reapUrbNdelay(usbdevfs_urb** out) override
    {
        return ioc(fd_, USBDEVFS_REAPURBNDELAY, out);
    }
    int discardUrb(usbdevfs_urb* urb) override { return ioc(fd_, USBDEVFS_DISCARDURB, urb); }
    int claimInterface(unsigned ifno) override
    {
        return ioc(fd_, USBDEVFS_CLAIMINTERFACE, &ifno);
    }
    int releaseInterface(unsigned ifno) override
    {
        return ioc(fd_, USBDEVFS_RELEASEINTERFACE, &ifno);
    }
    int setInterface(unsigned ifno, unsigned alt) override
    {
        usbdevfs_setinterface si{ifno, alt};
        return ioc(fd_, USBDEVFS_SETINTERFACE, &si);
    }
    int setConfiguration(int value) override
    {
        unsigned v = static_cast<unsigned>(value);
        return ioc(fd_, USBDEVFS_SETCONFIGURATION, &v);
    }
    int reset() override { return ioc(fd_, USBDEVFS_RESET, nullptr); }
    int resetEndpoint(unsigned ep) override { return ioc(fd_, USBDEVFS_RESETEP, &ep); }
    int clearHalt(unsigned ep) override { return ioc(fd_, USBDEVFS_CLEAR_HALT, &ep); }
    int platformReset() override { return ioc(fd_, USBDEVFS_PLATFORM_RESET, nullptr); }
    // Maps len bytes of usbfs buffer shared with the kernel; a failed map returns nullptr rather
    // than MAP_FAILED, and unmapBuffer must be given the same len.
    void* mapBuffer(size_t len) override
    {
        void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        return p == MAP_FAILED ? nullptr : p;
    }
    int unmapBuffer(void* p, size_t len) override
    {
        return ::munmap(p, len) < 0 ? negErrno() : 0;
    }

private:
    int fd_;
};

// mkdir with an exact mode, whatever the process umask is.
int makeDir(const std::string& path, mode_t mode)
{
    // The umask cuts mkdir's mode, so a new directory is chmod'ed afterwards; any existing entry
    // at the path counts as success and keeps its mode.
    if (::mkdir(path.c_str(), mode) < 0) {
        if (errno != EEXIST)
            return negErrno();
        return 0;
    }
    return ::chmod(path.c_str(), mode) < 0 ? negErrno() : 0;
}

bool sysfsMounted()
{
    FILE* f = std::fopen("/proc/mounts", "r");
    if (!f)
        return false;
    std::string want = sysPath("/sys");
    char line[512];
    bool found = false;
    // The first three fields of each line are device, mount point and type; the mount point must
    // equal sysPath of /sys exactly and the type must be sysfs.
    while (!found && std::fgets(line, sizeof line, f)) {
        char dev[128], dir[256], type[64];
        if (std::sscanf(line, "%127s %255s %63s", dev, dir, type) == 3)
            found = want == dir && std::strcmp(type, "sysfs") == 0;
    }
    std::fclose(f);
    return found;
}

}  // namespace

std::string usbNodePath(int bus, int dev)
{
    char rel[48];
    // Bus 1 and device 5 give /dev/bus/usb/001/005, which sysPath then places under its root.
    std::snprintf(rel, sizeof rel, "/dev/bus/usb/%03d/%03d", bus, dev);
    return sysPath(rel);
}

std::unique_ptr<UsbHost> makeLinuxUsbHost() { return std::unique_ptr<UsbHost>(new LinuxUsbHost); }

bool LinuxUsbHost::prepare()
{
    // sysfs is mounted only when /proc/mounts does not already list it at that point; the parent
    // directory is made before its child.
    if (!sysfsMounted() && ::mount("none", sysPath("/sys").c_str(), "sysfs", 0, nullptr) < 0)
        return false;
    return makeDir(sysPath("/dev/bus"), 0755) == 0 && makeDir(sysPath("/dev/bus/usb"), 0755) == 0;
}

int LinuxUsbHost::makeNode(int bus, int dev, int major, int minor)
{
    std::string node = usbNodePath(bus, dev);
    // The node's own bus directory, such as .../dev/bus/usb/001, is made first; prepare must
    // already have made its parents.
    int r = makeDir(node.substr(0, node.rfind('/')), 0755);
    if (r < 0)
        return r;
    // An existing node counts as made, whatever its device numbers; a new node is chmod'ed because
    // the umask cuts mknod's mode.
    if (::mknod(node.c_str(), S_IFCHR | 0600, makedev(major, minor)) < 0)
        return errno == EEXIST ? 0 : negErrno();
    return ::chmod(node.c_str(), 0600) < 0 ? negErrno() : 0;
}

std::unique_ptr<UeventSource> LinuxUsbHost::openUevents()
{
    // The open error is dropped here, so the caller only sees a null source.
    int err = 0;
    return NetlinkUeventSource::open(&err);
}

int LinuxUsbHost::open(int bus, int dev, int oflags, std::unique_ptr<UsbDeviceFile>* out)
{
    // On success *out owns the descriptor, so out must not be null; on failure *out is left
    // untouched.
    int fd = ::open(usbNodePath(bus, dev).c_str(), oflags | O_CLOEXEC);
    if (fd < 0)
        return negErrno();
    out->reset(new LinuxUsbDeviceFile(fd));
    return 0;
}

std::unique_ptr<NetlinkUeventSource> NetlinkUeventSource::open(int* err)
{
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) {
        *err = negErrno();
        return nullptr;
    }
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_pid = 0;  // the kernel picks a unique port id
    // Group 1 is the multicast group the kernel sends its uevents to.
    sa.nl_groups = 1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        *err = negErrno();
        ::close(fd);
        return nullptr;
    }
    *err = 0;
    return std::unique_ptr<NetlinkUeventSource>(new NetlinkUeventSource(fd));
}

NetlinkUeventSource::~NetlinkUeventSource() { ::close(fd_); }

ssize_t NetlinkUeventSource::receive(char* buf, size_t cap)
{
    if (!buf || cap == 0)
        return -EINVAL;
    sockaddr_nl from{};
    // One byte is held back so the terminator at buf[n] always fits; a longer datagram is cut to
    // cap - 1 bytes.
    iovec iov{buf, cap - 1};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // The socket is not waited on: when nothing is queued, the result is -EAGAIN.
    ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
    if (n < 0)
        return negErrno();
    // Only the kernel may speak here: anyone else could forge device events.
    if (msg.msg_namelen < sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) {
        // A dropped message returns 0 with an empty string, so callers can treat it like an empty
        // read.
        buf[0] = '\0';
        return 0;
    }
    buf[n] = '\0';
    return n;
}
