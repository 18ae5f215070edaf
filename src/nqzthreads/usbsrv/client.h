// One client of the USB server: its task reads and dispatches the client's
// requests, answers the small ones, drains its mailbox between frames,
// ends silent clients and releases the client's devices at its end. It is
// the only writer of its connection.
#pragma once
#include "mailbox.h"
#include "task.h"
#include "usbproto.h"
#include <atomic>
#include <cstdint>

class TcpConnection;
struct ioFile;
class UsbDev;

// Task name of the client tasks.
extern const char* const TASK_USBPRCS;

class UsbSrvPrcs : public Task {
public:
    // tlsPending: the TLS handshake is still to run, in this task.
    explicit UsbSrvPrcs(TcpConnection* c, bool tlsPending = false);
    ~UsbSrvPrcs() override;

    void run() override;
    // Consumes PM_HUP (a client has nothing to reload and its transfers
    // must not be cut) and the mail flag; everything else passes.
    unsigned msgHdlr(PipeMsg* msg) override;

    // Handles what waits in the mailbox: notices become frames, take-aways
    // releases. -1 when a frame could not be written.
    int drainMailbox();
    const MailboxRef& mailbox() const { return mailbox_; }

    // Live client tasks (those whose record exists, handshakes included).
    static std::atomic<int> alive;

    TcpConnection* connection = nullptr;
    ioFile* record = nullptr;
    // A refused key proof of this connection is in the log already.
    std::atomic<bool> keyRefusalNoted{false};

private:
    bool handshake();
    void end();

    MailboxRef mailbox_;
    bool tlsPending_;
    std::atomic<bool> mail_{false};
};

// Request handlers: the record and the decoded header; 0 or a count while
// the connection goes on, -1 when it must end.
using UsbOpHandler = int (*)(ioFile* rec, const UsbReqHeader& h);
// Installs the handler of an opcode (1..31); null removes it, after which
// the opcode ends the connection.
void registerUsbHandler(uint32_t opcode, UsbOpHandler h);
UsbOpHandler usbHandler(uint32_t opcode);

// The record's handler: reads one request and dispatches it; on TLS again
// while the session holds decrypted bytes.
int cb_handleCientReq(ioFile* rec, unsigned events);

// The small requests.
int opHello(ioFile* rec, const UsbReqHeader& h);
int opKeepAlive(ioFile* rec, const UsbReqHeader& h);
int opTagList(ioFile* rec, const UsbReqHeader& h);
int opConnectedMask(ioFile* rec, const UsbReqHeader& h);
int opServerName(ioFile* rec, const UsbReqHeader& h);
int opServerInfo(ioFile* rec, const UsbReqHeader& h);

// Whether the client of rec may see port.
bool portVisibleOnVlan(int port, ioFile* rec);
// The rule itself: v the port's `dsv_2vlan_` value (haveV false: missing),
// vlanIdOfRow the `ipvlan_id_` of a row (-1 when missing), ports P, and
// the connection's VLAN id (-1 on the base interface).
bool portVisibleRule(bool haveV, long v, int ports, int (*vlanIdOfRow)(int row), int connVlan);

// Device duties of the client tasks. The later device work plugs into
// these hooks: dropping a device's transfers (discard first when asked),
// and the release event.
struct UsbDeviceHooks {
    void (*dropTransfers)(UsbDev* dev, bool discard);
    void (*released)(UsbDev* dev);
    // How a take-away is done (true: rec let the device go); null: a
    // plain release.
    bool (*takeAway)(ioFile* rec, int slot, TakeReason reason);
};
UsbDeviceHooks& usbDeviceHooks();

// Once a second in every client task, and right after a failed set
// configuration: lets the devices of rec go that wait for it
// (reset-pending), as only their owner may, the way a port-wide release
// does (TakeReason::PortReset).
void urbHousekeeping(ioFile* rec);
// The reset of a connected device that its owner keeps: the device is
// reset, its transfers discarded, its handle and epoll record closed, the
// release event raised (once: a port-wide release may have raised it) and
// the record published again. The owner's task alone; caller names the
// record lock's user.
void resetOwnedDevice(UsbDev* d, const char* caller);
// Releases every device whose owner is rec.
void releaseAllOpenDevices(ioFile* rec);
// Releases one device of rec (state 3 or owned): reset, transfers, handle,
// epoll record, owner, release signal; finishes a pending removal.
void releaseOwnedDevice(ioFile* rec, int slot);
