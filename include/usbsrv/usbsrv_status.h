// Library: usbsrv.
//
// What other libraries see of the USB server: copies of its state for the
// web pages and the mails, and the actions a page may start. The device
// table, its records and their locks stay inside the server.
//
// Locking: every copy is taken under the server's own locks (each device
// record under its record lock, each port counter by one atomic load) and
// returned by value. No lock of the server is held when a function
// returns, so a caller may render a copy as slowly as it likes (a page
// streams to a socket) and must not expect it to stay current: a device
// plugged, connected or unplugged meanwhile shows in the next copy. A copy
// is whole per device record and per port, not across the table.
//
// Any thread.
#pragma once
#include "usb_device_state.h"

#include <string>
#include <vector>

class StatusSink;
struct MailUsbDevice;

// The USB port count P of the product (ports 1..P).
int usbPortCount();
// The device records in use for the model: the size of the device table.
int usbDeviceSlots();

// A device on a port as a page shows it.
struct UsbDeviceView {
    int slot = -1;  // index of the record; its parameters carry slot + 1
    int port = 0;
    UsbDevState state = USB_DEV_EMPTY;  // published or connected
    int vendor = 0, product = 0;
    bool tls = false;            // its client is connected over TLS
    bool accessAllowed = false;  // the port's access rules let it through
    bool idsMatch = false;       // its vendor:product pair is on the port's id list
    // The texts the server holds, at most 63 characters each, not escaped.
    std::string manufacturer, productName, serial;
};

// The published and connected devices on port, in table order (empty for
// a port without any).
std::vector<UsbDeviceView> usbDevicesOnPort(int port);
// The same for ports 1..ports in one pass over the table: index p - 1
// holds port p's devices.
std::vector<std::vector<UsbDeviceView>> usbDevicesOnPorts(int ports);

// The use counts of one port. They are kept on the models with port LEDs
// only; elsewhere they stay 0.
struct UsbPortView {
    int group = 0;      // power group: 0 is "A"
    int attached = 0;   // devices present
    int connected = 0;  // client connections
};

// Ports 1..P (at most 20), port p at index p - 1.
std::vector<UsbPortView> usbPortViews();

// The published and connected devices for the mails' device list (slot,
// port, state); the count (at most max).
int usbDevicesForMail(MailUsbDevice* out, int max);

// The cipher text of the last TLS client the server accepted ("" before
// the first).
std::string usbServerSslInfo();

// Writes the diagnostic status body: the server's counters, then one table
// part per device with its descriptors, owner, plug time, transfers and
// mappings. Device texts are HTML-escaped.
void usb_srv_status(StatusSink* out);

// The page's "disconnect": every owner of a connected device on port lets
// it go in its own task (pending transfers answered as aborted, device
// reset, release raised, ownership ended) and its client is told that the
// web interface took it. Returns once the owners are done, at most 2 s.
void usbWebDisconnect(int port);
