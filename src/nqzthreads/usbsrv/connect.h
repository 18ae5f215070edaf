// Connecting and releasing devices: the connect (25, 30), owner
// information (26) and release (6) requests, taking a device away, the
// port-wide release and the events of every change of ownership.
//
// A device's handle, epoll record and connection belong to its owner's
// task: other threads ask the owner through its mailbox (mailbox.h) and the
// owner does the work in its own task.
#pragma once
#include "iofile.h"
#include "mailbox.h"
#include "usbproto.h"
#include <sys/socket.h>

class UsbDev;

// Request handlers.
int opConnectDevice(ioFile* rec, const UsbReqHeader& h);
int opOwnerInfo(ioFile* rec, const UsbReqHeader& h);
int opReleaseDevice(ioFile* rec, const UsbReqHeader& h);

// Installs the handlers of this file and the list's, and the device hooks
// of the client tasks. Called once by the server before it accepts.
void usbConnectInit();

// Releases every connected device on port: each owner, in its own task,
// answers the device's pending transfers as aborted, resets it, raises its
// release (with the port's rest), tells its client why with notice 19
// (kind usbDiscWeb, usbDiscPower, usbDiscKeyExpired) and ends its
// ownership, as for a failed set configuration. Waits at most 2 s for the
// owners. Any thread but an owner's. 1.
int disconnectPort(int port, int kind);

// Access by ids: the port's `dsv_accctrl_` asks for the id list and the
// device's vendor:product pair is not on it gives false.
bool portAccessAllowed(int slot, int port);
bool matchVendProdIds(int slot, int port);
// `dsv_prereset_` of the port.
bool portPreReset(int port);

// Ownership events: port LED and use count, owner parameter, log line,
// notification and relay.
void onDeviceConnected(int slot, const char* user);
// rest: a power-switched port rests after its last client (not when the
// device is handed to another client).
void onDeviceReleased(int slot, bool rest = true);
// The release event of the device's current connection, raised once
// however many ways let the device go (a port-wide release, the owner's
// reset after a failed request, its release, its end): true when this call
// raised it.
bool raiseReleaseOnce(int slot, bool rest = true);

// A key proof refused to the client of rec for port: one line in the
// monitoring log ("Device access"), the first time on the connection only.
void noteKeyRefused(ioFile* rec, int port);

// Has every client give its devices up, as its end would, and waits at most
// ms for them: the release events come while the log and the notification
// task still take them. The shutdown calls it before the tasks are told to
// stop. Any thread but a client's; true when every device was let go.
bool releaseAllClientsDevices(int ms);

// The owner's side of a take-away request, in the owner's task: the one
// way an owner lets a connected device go at another's wish (a take-over,
// the device's end, a port-wide release, a failed set configuration):
// pending transfers answered as aborted, the device reset for a port-wide
// release, handle closed, release raised, notice 17 unless a port-wide
// release (whose notice the mailbox item carries), ownership ended. True
// when the device was rec's.
bool ownerTakeAway(ioFile* rec, int slot, TakeReason reason);

// The handler of a connected device's usbfs descriptor in its owner's
// epoll set (the transfer reaper); until one is set, completions are left
// where they are.
void setDeviceEventHandler(ioFile::Handler h);

// The last step of every way an owner lets a device go, after its handle
// and transfers are gone: the record is free again (published if it was
// connected), the owner's mailbox and address are forgotten, waiters are
// woken, and an unplug that waited for the owner is finished.
void endOwnership(UsbDev* d, int slot);

// The owner's peer address as the connect recorded it (kept with the
// record, read under its lock); null clears it.
void setOwnerAddress(int slot, const sockaddr* addr);

// One text about a device for pages and mails: kind 1 manufacturer,
// 2 product, 3 serial, 4 owner address, 5 connected, 6 product id,
// 7 vendor id. The text's length, or -1 for an invalid slot or an empty
// record.
int query_usb_device_info(int slot, int kind, char* buffer, int size);
