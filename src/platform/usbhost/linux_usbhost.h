// The usbfs seam on a real kernel: open/ioctl/mmap/netlink and nothing more.
#pragma once
#include "usbhost.h"

class LinuxUsbHost : public UsbHost {
public:
    bool prepare() override;
    int makeNode(int bus, int dev, int major, int minor) override;
    std::unique_ptr<UeventSource> openUevents() override;
    int open(int bus, int dev, int oflags, std::unique_ptr<UsbDeviceFile>* out) override;
};

// The kernel's uevent multicast group on a NETLINK_KOBJECT_UEVENT socket.
// Datagrams not sent by the kernel (sender nl_pid other than 0) are dropped.
class NetlinkUeventSource : public UeventSource {
public:
    // nullptr (with *err = -errno) when the socket cannot be opened or bound.
    static std::unique_ptr<NetlinkUeventSource> open(int* err);
    ~NetlinkUeventSource() override;
    int fd() const override { return fd_; }
    ssize_t receive(char* buf, size_t cap) override;

private:
    explicit NetlinkUeventSource(int fd) : fd_(fd) {}
    int fd_;
};
