// Library: usbhost.
// The USB host seam.
//
// The USB server reaches the kernel's USB stack only through these three
// interfaces: the host (preparation, device nodes, uevents, open), one open
// usbfs node, and the uevent source. On the box they are thin wrappers of
// open/ioctl/mmap/netlink; with APPLIANCE_SIM=1 an in-process host controller
// stands behind them. Both use the kernel's own usbfs structs, and every
// error comes back as -errno (callers never read errno after a seam call).
#pragma once
#include <linux/usbdevice_fs.h>
#include <sys/types.h>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

// The kernel's extra reset request of the appliance's usbfs (no argument).
#define USBDEVFS_PLATFORM_RESET _IO('U', 32)

class UeventSource {
public:
    virtual ~UeventSource() = default;
    // Readable when a datagram waits.
    virtual int fd() const = 0;
    // One datagram, at most cap - 1 bytes, NUL-terminated. 0 = dropped (not
    // sent by the kernel); < 0 = -errno.
    virtual ssize_t receive(char* buf, size_t cap) = 0;
};

class UsbDeviceFile {
public:
    // Closes the node: kills in-flight URBs and writes no caller memory.
    virtual ~UsbDeviceFile() = default;
    // EPOLLOUT while a completed URB waits; stays ready once the device is gone.
    virtual int pollFd() const = 0;
    // Synchronous control request: bytes transferred or -errno.
    virtual int control(usbdevfs_ctrltransfer* ct) = 0;
    // 0 or -errno; the urb and its buffer belong to the kernel until reaped.
    virtual int submitUrb(usbdevfs_urb* urb) = 0;
    // 0 with *out set, -EAGAIN when nothing completed, -ENODEV when gone.
    virtual int reapUrbNdelay(usbdevfs_urb** out) = 0;
    // 0 when the URB was in flight (it completes -ENOENT), else -EINVAL.
    virtual int discardUrb(usbdevfs_urb* urb) = 0;
    virtual int claimInterface(unsigned ifno) = 0;
    virtual int releaseInterface(unsigned ifno) = 0;
    virtual int setInterface(unsigned ifno, unsigned alt) = 0;
    virtual int setConfiguration(int value) = 0;
    virtual int reset() = 0;
    virtual int resetEndpoint(unsigned ep) = 0;
    virtual int clearHalt(unsigned ep) = 0;
    // The appliance kernel's extra reset; -ENOTTY on a mainline kernel.
    virtual int platformReset() = 0;
    // A transfer buffer mapped from the node (no copy by the kernel);
    // nullptr on failure.
    virtual void* mapBuffer(size_t len) = 0;
    virtual int unmapBuffer(void* p, size_t len) = 0;
};

class UsbHost {
public:
    virtual ~UsbHost() = default;
    // Mounts sysfs when missing and creates the usbfs directory.
    virtual bool prepare() = 0;
    // Creates "/dev/bus/usb/BBB/DDD" for the device numbers: 0 or -errno.
    virtual int makeNode(int bus, int dev, int major, int minor) = 0;
    // The kernel's uevents; nullptr on failure.
    virtual std::unique_ptr<UeventSource> openUevents() = 0;
    // Opens "/dev/bus/usb/BBB/DDD": 0 or -errno.
    virtual int open(int bus, int dev, int oflags, std::unique_ptr<UsbDeviceFile>* out) = 0;

    // Where a device plugged "on port N" lands: the bus and devpath that the
    // product's port map turns into port N (false: no such port). Only a
    // simulated host plugs devices by port; the kernel's ignores it.
    using PortPlacer = std::function<bool(int port, int* bus, std::string* devpath)>;
    virtual void setPortPlacer(PortPlacer placer) { (void)placer; }
};

// "/dev/bus/usb/BBB/DDD" under the appliance root.
std::string usbNodePath(int bus, int dev);

// The kernel's host (for usbHost() and the tests).
std::unique_ptr<UsbHost> makeLinuxUsbHost();

// Makes the process's host; init installs the board's (the simulated one on
// the simulated board) before the first usbHost().
using UsbHostFactory = UsbHost* (*)();
// Null puts the default back: the kernel's host. Takes effect only while
// usbHost() has not been called yet.
void setUsbHostFactory(UsbHostFactory make);

// The process's host, made once on first use by the installed factory and
// never destroyed.
UsbHost& usbHost();
