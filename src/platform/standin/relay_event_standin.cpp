// STAND-IN until relay control by events exists: the relay is never under
// event control. Replaced in place by the relay control.
#include "relay_event.h"

uint32_t relayEvent(uint32_t)
{
    return 0;
}
