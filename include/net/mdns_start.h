// Library: net.
// The mDNS responder from outside the start-up, for the reload part of its
// record (net_services.h): a running responder rebuilds its sockets, a
// reload that finds `bonjour` switched on starts one.
#pragma once

// True while an mDNS responder task runs.
bool mdnsResponderRunning();
// A running responder rebuilds its sockets and reads its name and address
// again (PM_RELOAD, posted to its thread); without one nothing happens.
void reloadMdnsResponder();
// Creates and starts the responder "Bonjour" on the active interface, as
// the start-up does; false when its task could not start.
bool startMdnsResponder();
