// The USB device server task: sizes the device table, starts the hot-plug
// watcher, listens on the plain and TLS ports of the base interface and of
// every port VLAN, accepts clients into tasks of their own and runs the
// periodic duties.
#pragma once
#include "task.h"
#include "usbsrv_status.h"
#include <atomic>
#include <cstdint>

class TcpConnection;
struct ProductParams;

constexpr int kUsbListenIfaces = 22;

// Device table size and port groups of a product.
struct UsbModelSize {
    int maxDevs;
    int groups[20];
};
UsbModelSize usbModelSize(uint32_t productId, int ports);

// Hides the per-device parameters beyond maxDevs (the key's trailing
// digits); returns how many it hid.
int hidePerDeviceParams(int maxDevs);

class UsbSrvd : public Task {
public:
    UsbSrvd();
    ~UsbSrvd() override;

    void run() override;
    // PM_RELOAD (its record's reload) sets the reconfigure flag; it and
    // PM_HUP are consumed.
    unsigned msgHdlr(PipeMsg* msg) override;
    int openListeners();
    void closeListeners();
    void acceptClient(int fd);

    // The cipher of the last accepted TLS client; the pages read it.
    static void sslInfo(char* out, int size);
    static void setSslInfo(const char* text);

    // Listener of an interface index and kind (0 plain, 1 TLS), or null.
    TcpConnection* listener(int iface, int kind) const { return listeners_[iface][kind]; }
    int interfaceCount() const { return ifaceCount_; }
    // Clients accepted and refused (beyond 2P + 1, or without a task) so far.
    std::atomic<int> accepted{0};
    std::atomic<int> refused{0};
    // Times the listeners were opened.
    std::atomic<int> openings{0};
    // The hot-plug watcher, made by the constructor, started.
    bool watcherStarted = false;

private:
    std::atomic<bool> reconfigure_{false};
    int ifaceCount_ = 1;
    // Clients are being refused for want of a task: logged once until one
    // is served again. Only the server's thread.
    bool refusing_ = false;
    TcpConnection* listeners_[kUsbListenIfaces][2] = {};
};

// Callback of the listener records.
int cb_acceptClient(EpollRecord* rec, unsigned events);

// Waits, without a limit, until the GPIO task has set the device's ready
// flag (its LED test comes first); true when it came. False at once on a
// board without a GPIO device (it did not open at start, so no GPIO task
// runs), and when the board's start sequence failed.
bool waitForGpioReady(Task* t);
