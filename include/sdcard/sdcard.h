// Library: sdcard.
//
// The SD card service: the SND task and its slot operations, the seams it
// runs on and its start for the start-up sequence. The slot record it
// writes is core's (sdslot.h).
//
// Seams (replaced by the composition root or by tests, before the task
// starts; not changed while it runs):
//   - Mounter: mounts and unmounts the card (real: mount(2) with "vfat";
//     the simulated board and the tests bring their own).
//   - SdReports: the notification event, the display codes and the relay
//     code of a state change.
#pragma once
#include "build_settings.h"
#include "relay_event.h"
#include "sdslot.h"
#include "task.h"
#include <atomic>
#include <cstdint>

// The SD card service's task. A second one ends at once; the destructor of
// the running one unmounts the card. The slot record and the task id are
// SdCard's (SND::slots, SND::tid).
class SND : public Task, public SdCard {
public:
    explicit SND(bool rescan = true);
    ~SND() override;
    void run() override;
    // PM_RELOAD (its record's reload, or a card event) has it look at the
    // slot again; the flags go back unchanged.
    unsigned msgHdlr(PipeMsg* msg) override;

    // --- slot operations on SND::slots; called by the SD card task only ---
    // Reports the new state (event, display, relay), then stores it.
    static void setState(int newState);
    // Reports state 0, unmounts when mounted and clears every field but the
    // path. False (record unchanged) when the mount point stays mounted.
    static bool unmount();
    // Kind, device, host and name of the slot equal the probe's.
    static bool sameMedium(const SdSlot& probe);
    // Into an empty slot: the probe's medium, mounted from the partition or
    // else the whole device. False when neither mounts (state 1).
    static bool attach(const SdSlot& probe);
    // Mounts "/dev/<device><suffix>"; true when mounted.
    static bool mount(const char* suffix);
    // Writes the volume label "<default name>_SD" onto the card's device.
    static void applyLabel();
    // The notification task's start: state cleared, then reported again.
    static void reannounce();
    // Clears all medium fields but the path.
    static void clearMedium();

    std::atomic<bool> rescan;
};

// The task object the start-up sequence created, else null.
extern std::atomic<SND*> mySND;

// Mount operations; each returns 0 or -errno.
class Mounter {
public:
    virtual ~Mounter();
    // Mounts source on target (read-only when asked).
    virtual int mount(const char* source, const char* target, bool readOnly);
    // Forced unmount of target.
    virtual int forceUnmount(const char* target);
    // Lazy unmount of target: detached now, released when no longer busy.
    virtual int detach(const char* target);
    // The mount(2) flags the real mount uses.
    static unsigned long mountFlags(bool readOnly);
};

// The reports of a slot state change; the base class is the production one.
class SdReports {
public:
    virtual ~SdReports();
    // A notification event with value 0 and the texts host, name, label,
    // only while notifications run.
    virtual void event(uint32_t event, const char* host, const char* name, const char* label);
    // True when the GPIO device has a display and "disp_sdc" is on.
    virtual bool displayOn();
    // Queues (flags 0x24, blinking) or takes out (flags 8) a display text.
    virtual void display(const char* text, int flags);
    // The relay code (RELAY_SD_IN, RELAY_SD_OUT or RELAY_SD_ERR).
    virtual void relay(uint32_t code);
};

// Seams in use; null restores the production one. Not thread-safe: set
// them before the task starts.
void setSdMounter(Mounter* m);
void setSdReports(SdReports* r);
Mounter& sdMounter();
SdReports& sdReports();

// Creates and starts the SND task (rescan flag set) when sw_features has the
// SD card bit and "autoSync" is on; the task object goes to mySND. True when
// a task was started.
bool startSdCard();
// The SD card record's reload: a running task looks at the slot again (the
// message posted to its thread); without a task nothing happens.
void reloadSdCard();
// Blocks until the task finished its first scan (probe, attach, restore and
// copies), at most ticks; true when it did. True at once when no task was
// started. After a wait that ran out, a restore that is still to come
// commits and saves the parameters itself.
bool waitSdFirstScan(int64_t ticks);

// The full copy to a writable card: "/etc/params.dat" (unless skipParams)
// and every certificate file; the private keys only with copyPrivateKeys.
// Under the card lock; false at the first failure.
bool sdCardFullCopy(bool skipParams, bool copyPrivateKeys = SD_COPY_PRIVATE_KEYS);
