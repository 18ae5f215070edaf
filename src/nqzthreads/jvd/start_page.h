// Library: jvd.
//
// "/start.html": the device's identity, link and power marks, the SD card
// and the USB port list (usb_pages.h). A form field "disconnect" with a
// port number frees that port's devices (a USB manager or administrator,
// or anyone while `sessKeys` is off); the owners' tasks do the release.
//
// Runs in the connection's thread.
#pragma once

class HttpRequest;
struct PageEntry;

int start_page(HttpRequest* req, PageEntry* page);
