// The USB server's diagnostic status body for the web pages and mails, and
// the text of a transfer's state bits.
#pragma once
#include "page_sink.h"

#include <cstddef>
#include <string>

struct sUrb;
struct MailUsbDevice;

// Writes the status body: the server's counters, then one table part per
// device with its descriptors, owner, plug time, transfers and mappings.
// Device texts are HTML-escaped.
void usb_srv_status(StatusSink* out);

// The names of the state bits of s ("Error!" for null), each followed by a
// blank, at most 96 characters. The text stays valid until the same thread
// has made two more calls, so two results can be used in one call.
const char* prtUrbState(const sUrb* s);

// The published and connected devices for the mails' device list (slot,
// port, state), each copied under its record lock; the count (at most max).
int usbDevicesForMail(MailUsbDevice* out, int max);
