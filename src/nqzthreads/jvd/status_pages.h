// Library: jvd.
//
// The product's status and information pages under "/info/". The streamed
// ones run their body in an HtmlStreamer task; the callbacks read the USB
// server's atomics and call its status body, which copies each device
// record under its lock.
#pragma once
#include <string>

class HttpRequest;
class HtmlStreamer;
struct PageEntry;

// "/info/index.html": "Alivetime", "Kickoffs", "Crashes" (when the last
// run crashed, did not end in order or left a stale SD mount) and
// "UsbDeviceInfoPath". Returns 1.
int info_index_page(HttpRequest* req, PageEntry* page);
// "/info/filter": the IP filter rules, the HTTP port line and the
// protection level, streamed ("Filter Info").
int info_filter(HttpRequest* req, PageEntry* page);
// The "Filter" cell of one `ip_filter_` text, read as the access filter
// reads it ("addr" or "addr/prefix", IPv4 or IPv6):
// " IpAddr:<masked address>  IpMask:<mask> "; "&nbsp" for a rule that
// installs nothing (empty, the unspecified address); "mismatch" for a text
// the filter cannot use.
std::string filterRuleCell(const std::string& rule);
// "/info/usb": per port its power group, devices attached and connected,
// then the USB server's status body, streamed ("Usb Info").
int info_usb(HttpRequest* req, PageEntry* page);
// "/info/wload": the fan check, the generic form, on model 307 the fan mode
// of the form field "FanOnLH"; then the index page around the workload
// frame ("boxit").
int info_wload(HttpRequest* req, PageEntry* page);

// Streamer callbacks.
void filter_info_page(HtmlStreamer* s);
void usb_info_page(HtmlStreamer* s);
