// Library: platform. The slot operations and the SND task body are library
// sdcard's (include/sdcard.h).
//
// The SD card slot record. Only the SD card task writes it (and the
// notification task's re-announcement at its start). Other threads read the
// state through sdSlotState() and the texts through sdSlotView() (copies made
// under the slot mutex). Every write to the card goes through
// withWritableCard(), which holds the card mutex; mounting and unmounting
// take the same mutex, so no file lands in a bare mount point.
#pragma once
#include "task.h"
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

    // --- operations (library sdcard); called by the SD card task only ---
    // Reports the new state (event, display, relay), then stores it.
    void setState(int newState);
    // Reports state 0, unmounts when mounted and clears every field but the
    // path. False (record unchanged) when the mount point stays mounted.
    bool unmount();
    // Kind, device, host and name equal.
    bool sameMedium(const SdSlot& probe) const;
    // Into an empty slot: the probe's medium, mounted from the partition or
    // else the whole device. False when neither mounts (state 1).
    bool attach(const SdSlot& probe);
    // Mounts "/dev/<device><suffix>"; true when mounted.
    bool mount(const char* suffix);
    // Writes the volume label "<default name>_SD" onto the card's device.
    void applyLabel();
    // The notification task's start: state cleared, then reported again.
    void reannounce();

    // Copies the probe's medium fields / clears all but the path.
    void clearMedium();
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

// The SD card service's task. A second one ends at once; the destructor of
// the running one unmounts the card.
class SND : public Task {
public:
    explicit SND(bool rescan = true);
    ~SND() override;
    void run() override;
    unsigned msgHdlr(PipeMsg* msg) override;

    static SdSlot slots;
    // Id of the running SD card task, 0 = none; set by the task itself,
    // read by the hot-plug watcher to reach it.
    static std::atomic<int> tid;

    std::atomic<bool> rescan;
};

// The task object the start-up sequence created, else null.
extern std::atomic<SND*> mySND;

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
