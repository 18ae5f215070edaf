// The hot-plug watcher: turns the kernel's uevents into device-table
// records, parameters, LEDs, log lines and events, and clears them again on
// unplug. SD card events go on to the SD card task.
#pragma once
#include "task.h"
#include "usbhost.h"
#include <atomic>
#include <memory>
#include <string>

class UsbDev;
struct UeventKeys;

class Listen2UDev : public Task {
public:
    Listen2UDev();
    ~Listen2UDev() override;

    void run() override;
    // Flags pass unchanged: the watcher has no messages of its own.
    unsigned msgHdlr(PipeMsg* msg) override;
    // Handles one uevent datagram (NUL-terminated at len): true when it
    // was taken up.
    bool onUevent(const char* buf, size_t len);
    // True once the uevent source is open (events from then on arrive).
    bool listening() const { return listening_.load(); }

private:
    bool addDevice(const UeventKeys& ev);
    void removeDevice(const UeventKeys& ev);

    std::unique_ptr<UeventSource> src_;
    std::atomic<bool> listening_{false};
    char buf_[4096];
};

// The physical port (1-based) of a device, or -1 when it is not on a port of
// the appliance: from the product id, hardware major version, bus number,
// the devpath numbers and the sysfs path. Ports outside 1..min(20,
// portCount) are -1 too.
int physicalPort(int productId, int hwMajor, int bus, int l0, int l1, int l2, const char* sysfsPath,
                 int portCount);
// Up to three devpath numbers (missing ones 0).
void devpathNumbers(const char* devpath, int* l0, int* l1, int* l2);
// A bus and devpath that physicalPort maps to port on the current product
// (as the simulated host's plug port=N needs); false when there is none.
bool placeOnPort(int port, int* bus, std::string* devpath);

// Manufacturer and product names from the USB id list file: the vendor line
// replaces manufacturer; a product line of that vendor sets product. Each
// buffer holds 64 bytes.
void lookupUsbIds(const char* path, int vendor, int product, char* manufacturer, char* productName);

// The plug and unplug events of a record: log line, notification event,
// use count and LED, per-device parameters, relay.
void onDevicePlugged(UsbDev* dev);
void onDeviceUnplugged(UsbDev* dev);

// Removal of a device that a client owns: asks the owner to give it up and
// waits at most 2 s. True when the owner released it in time (the watcher
// then raises the unplug event and clears the record); false leaves the
// record remove-pending for the owner (finishRemove after its release).
// Without a hook every owned device is left remove-pending.
using OwnedRemoveHook = bool (*)(UsbDev* dev);
void setOwnedRemoveHook(OwnedRemoveHook hook);
// The end of a removal: unplug event and clear.
void finishRemove(UsbDev* dev);
