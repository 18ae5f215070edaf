// The text of a transfer's state bits. The status body (usb_srv_status)
// and the other copies of the server's state for pages and mails are
// declared in usbsrv_status.h.
#pragma once
#include "page_sink.h"
#include "usbsrv_status.h"

#include <cstddef>
#include <string>

struct sUrb;

// The names of the state bits of s ("Error!" for null), each followed by a
// blank, at most 96 characters. The text stays valid until the same thread
// has made two more calls, so two results can be used in one call.
const char* prtUrbState(const sUrb* s);
