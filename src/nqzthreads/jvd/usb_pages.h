// Library: jvd.
//
// The USB port list and the USB port pages.
//
// The port list sets, for every port j that has `dsv_ppwr_`, the page
// variables named with j appended: "UTAB_dlist_" (the device list as
// markup, at most 4 KiB: entries that no longer fit are left out whole and
// the list is always closed), "UTAB_devs_", "UTAB_sec_", "UTAB_ssl_",
// "UTAB_succs_", "UTAB_23_", "UTAB_hot_", "UTAB_protect_", "UTAB_VLan_";
// and "USB_PLUGGED". Descriptor strings and owner texts are escaped.
// The devices are the USB server's copies (usbsrv_status.h), taken per port.
//
// Handlers run in the connection's thread.
#pragma once

class HttpRequest;
struct PageEntry;

// Size of the device list of one port, terminator included.
constexpr int kPortListSize = 4096;

// The USB port list; rights: the session's rights (4 while `sessKeys` is
// off) decide the hot mark (3 or more).
void usbPortList(HttpRequest* req, int rights);

// "/security/usb.html": the generic form, then the port list.
int usb_page(HttpRequest* req, PageEntry* page);

// "/security/usbportN.html" and "/security/usbpsecN.html" (N the port,
// 1..ports): the generic form for that port, then its settings, devices
// and keys ("KeyVal1"/"KeyVal2" are "****" for a key that is set, never
// the key). 0 for a missing or out-of-range number or a port without its
// parameters.
int usbport_page(HttpRequest* req, PageEntry* page);
