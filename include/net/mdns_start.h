// Library: net.
// Starting the mDNS responder from outside the start-up (a reload that
// finds `bonjour` switched on): the reload part of its record
// (net_services.h).
#pragma once

// True while an mDNS responder task runs.
bool mdnsResponderRunning();
// Creates and starts the responder "Bonjour" on the active interface, as
// the start-up does; false when its task could not start.
bool startMdnsResponder();
