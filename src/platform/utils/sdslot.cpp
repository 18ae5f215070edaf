#include "sdslot.h"

SdSlot SND::slots = {"/var/slot1", 0, {}, {}, {}, {}, {}, false, false, SD_REMOVED, {}};
int SND::tid = 0;

int sdSlotState()
{
    return SND::slots.state;
}
