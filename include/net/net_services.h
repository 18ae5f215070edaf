// Library: net.
// The records of the network services, in the start-up's order: the time
// task, the DHCP client, the SLP responder and the mDNS responder; and the
// steps of the address set-up this library provides (init puts them into
// `networkSetupService()`).
#pragma once
#include "service_record.h"

class IFace;

// The time task "NTP" on `pif`; a reload makes it rebuild the time zone
// and ask at once (posted to the task).
ServiceRecord& ntpService();
// With `ip_dhcp` on: waits (every second) until `pif` runs, then the DHCP
// client on it. Its start is false when a stop was requested meanwhile.
// A reload has a bound client renew its lease at once (posted to the task).
ServiceRecord& bootpService();
// The SLP responder on `pif`; a reload has it rebuild its sockets (posted
// to the task).
ServiceRecord& slpService();
// The mDNS responder when `bonjour` is on; a reload has a running one
// rebuild its sockets (posted to the task; switched off, it ends), and one
// that finds `bonjour` on and no responder running starts it.
ServiceRecord& mdnsService();

// The address assignment by ping on iface (the ArpPing task).
void startPingAssignment(IFace* iface);
// The access filter's rules, and their removal.
void applyAccessFilter();
void removeAccessFilter();
