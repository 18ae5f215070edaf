// STAND-IN until the SD card service exists: the slot reads as writable, so
// nothing warns about it. Replaced in place by the SD card service.
#include "sdslot.h"

int sdSlotState()
{
    return 3;
}
