// Library: usbsrv.
// The USB device server's record: its start creates and starts the server
// task `UsbSrvd` (which starts the hot-plug watcher); its reload has the
// server open its listeners again (in the server's thread); its daily duty
// withdraws the access keys whose validity has ended; before the tasks are
// told to stop, every client gives its devices up (their release events
// still reach the log and the notification task).
#pragma once
#include "service_record.h"

class UsbSrvd;
struct MailUsbDevice;

struct UsbsrvService : ServiceRecord {
    // The server its last start made, while it runs (tests read its
    // counters).
    UsbSrvd* server = nullptr;
};
UsbsrvService& usbsrvService();

// The published and connected devices for the mails' device list (slot,
// port, state), each copied under its record lock; the count (at most max).
int usbDevicesForMail(MailUsbDevice* out, int max);
