// Library: jvd.
//
// The product's settings pages. Each handler runs in the connection's
// thread; most run the generic form (form_pages.h) first and add their page
// variables only when it gives 1. Status values of other tasks are read
// through their owners' atomics and copy-out accessors; every text that can
// carry an outside string (a server's reply, a peer's cipher text, an
// instance name) is set HTML-escaped.
#pragma once
#include "encode.h"  // htmlEscaped: how the pages escape a text
#include <string>

class HttpRequest;
struct PageEntry;

// "/device/description.html": the generic form only.
int description_page(HttpRequest* req, PageEntry* page);
// "/network/servers.html": the WebDAV and syslog forwarder states.
int servers_page(HttpRequest* req, PageEntry* page);
// "/network/bonjour.html": "bonjour_current", the instance name in use.
int bonjour_page(HttpRequest* req, PageEntry* page);
// "/security/http.html": the live sessions ("AnyOpenSess", "AdmOpenSess",
// "UsedSess", "AvailSess").
int http_page(HttpRequest* req, PageEntry* page);
// "/network/ipvlan.html": applies the IP-VLAN rows to the interface in use
// (feature 0x2000) and, with `ipv6` on, adds the IPv6 page's variables.
int ipvlan_page(HttpRequest* req, PageEntry* page);
// "/security/ssl.html" and "/security/details.html": the TLS texts; over
// TLS the connection's cipher ("CipherInfo") and, on the details page, the
// library version and the connection's cipher list in pairs ("Ciphers_n",
// "Ciphers#").
int ssl_page(HttpRequest* req, PageEntry* page);
int ssl_details_page(HttpRequest* req, PageEntry* page);
// "/device/relay.html" (relay models, else -1): "clear" switches the relay
// off and forgets the events; the events that switched it, oldest first.
int relay_page(HttpRequest* req, PageEntry* page);
// "/device/time.html": a form field "now" ("%Y-%m-%d %H:%M:%S", local
// time) sets the clock through the clock seam (system_clock.h), clears
// `ntp_done` and sets the RTC; a time that is not valid, or a clock that
// refuses it, is a line of "ErrMsg" and changes nothing. Then the form's
// parameters, "Now" and "TimeSetBy".
int time_page(HttpRequest* req, PageEntry* page);
// "/device/notify.html" (mail models, else -1): the mail and trap counters,
// the subject and its preview, the SNMP engine id.
int notify_page(HttpRequest* req, PageEntry* page);
// "/network/email.html" (mail models, else -1): "checknow" wakes the
// notification task for a mailbox check and shows the waiting page;
// otherwise the mail counters and states.
int email_page(HttpRequest* req, PageEntry* page);

// The local time text "%Y-%m-%d %H:%M:%S" as seconds since the epoch, read
// as standard time with one hour taken off while daylight saving time is
// in effect (the process's TZ). False when the text does not scan, or
// names no time the local clock shows (a 31st of February, second 60, an
// hour skipped by daylight saving time, before 1970).
bool localTimeFromText(const char* text, long long* seconds);
