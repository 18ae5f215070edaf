// Library: platform.
// The state of a record of the USB server's device table, shared by the
// server, its pages and the mails that list the devices. The numbers are
// those the records have always held.
#pragma once

enum UsbDevState : int {
    USB_DEV_EMPTY = 0,      // no device in the record
    USB_DEV_PUBLISHED = 2,  // plugged in and offered to the clients
    USB_DEV_CONNECTED = 3,  // in use by the client that owns it
};
