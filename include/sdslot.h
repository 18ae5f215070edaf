// Library: platform.
// The SD card slot record, written by the SD card service and read without a
// lock by the parameter save, the certificate store, the pages and backups.
#pragma once
#include "task.h"

struct SdSlot {
    const char* path;     // mount point "/var/slot1"
    int kind;             // 0 no medium, 2 SD card
    char device[16];      // block device name
    char partition[16];   // partition suffix
    char host[32];        // host controller
    char name[32];        // "SD " and the card's name
    char cardId[33];      // the card's identification (CID)
    bool mounted;
    bool staleMount;      // a mount was already present when mounting
    int state;            // 0 removed, 1 mount failed, 2 read-only, 3 writable
    char label[12];       // volume label written, trailing blanks removed
};

enum : int { SD_REMOVED = 0, SD_FAILED = 1, SD_READONLY = 2, SD_WRITABLE = 3 };

// The SD card service; its task body comes with the SD card service itself.
class SND : public Task {
public:
    static SdSlot slots;
    static int tid;  // id of the running SD card task, 0 = none
};

// Slot state as other subsystems see it: SND::slots.state.
int sdSlotState();
