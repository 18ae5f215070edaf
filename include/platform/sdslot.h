// Library: platform.
// The SD card slot record. Only the SD card task (library sdcard, sdcard.h)
// writes it (and the notification task's re-announcement at its start).
// Other threads read the state through sdSlotState() and the texts through
// sdSlotView() (copies made under the slot mutex). Every write to the card
// goes through withWritableCard(), which holds the card mutex; mounting and
// unmounting take the same mutex, so no file lands in a bare mount point.
#pragma once
#include <atomic>
#include <functional>
#include <mutex>

enum : int { SD_REMOVED = 0, SD_FAILED = 1, SD_READONLY = 2, SD_WRITABLE = 3 };

struct SdSlot {
    const char* path = "/var/slot1";  // mount point
    int kind = 0;                     // 0 no medium, 2 SD card
    char device[16] = {};             // block device name
    char partition[16] = {};          // partition suffix
    char host[32] = {};               // host controller
    char name[32] = {};               // "SD " and the card's name
    char cardId[33] = {};             // the card's identification (CID)
    bool mounted = false;
    bool staleMount = false;          // a mount was already present when mounting
    std::atomic<int> state{SD_REMOVED};  // 0 removed, 1 mount failed, 2 read-only, 3 writable
    char label[12] = {};              // volume label written, trailing blanks removed
};

// A copy of the slot's texts and flags for pages and reports.
struct SdSlotView {
    int kind;
    int state;
    bool mounted;
    bool staleMount;
    char host[32];
    char name[32];
    char cardId[33];
    char label[12];
};

// What the SD card task shares with the rest of the system: the one slot
// record and the task's id. The task (SND, sdcard.h) derives from it, so
// its own code names them SND::slots and SND::tid.
struct SdCard {
    static SdSlot slots;
    // Id of the running SD card task, 0 = none; set by the task itself,
    // read by the hot-plug watcher to reach it.
    static std::atomic<int> tid;
};

// Slot state as other subsystems see it.
int sdSlotState();
// The texts, copied under the slot mutex.
SdSlotView sdSlotView();
// Held while a task writes the slot's texts.
std::mutex& sdSlotMutex();
// Held while anything writes to the card, mounts or unmounts it.
std::mutex& sdCardMutex();
// Runs fn under the card mutex when the slot is writable; false when it is
// not or fn returned false.
bool withWritableCard(const std::function<bool()>& fn);
