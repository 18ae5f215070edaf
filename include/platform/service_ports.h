// Library: platform.
//
// The service ports the start-up chooses: -1 until it sets them, and it
// sets only those still at -1 (HTTP 80, HTTPS 443, IPP 631, SNMP 161).
// Written by the start-up before any task that reads them exists.
#pragma once

extern int _httpp;
extern int _httpsp;
extern int _ippp;
extern int _snmpp;
