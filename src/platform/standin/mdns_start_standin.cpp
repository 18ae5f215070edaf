// STAND-IN until the mDNS responder exists: none ever runs, and starting
// one does nothing. Replaced in place by the mDNS responder.
#include "mdns_start.h"

bool mdnsResponderRunning()
{
    return false;
}

void startMdnsResponder() {}
