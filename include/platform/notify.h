// Library: platform.
// Notification events: the way every subsystem reports something to the
// administrator.
//
// A poster copies one NotiEvent into the 16-slot ring and then wakes the
// notification task with a message:
//
//     if (noti.load() && NotiRing::post(evSdIn, 0, host, card, label, nullptr))
//         NotiRing::signal(evSdIn, -1);
//
// The ring, its mutex and both pending masks live for the whole process, so
// a poster that races with the end of the notification task never touches
// freed memory; the task only switches `noti` and `notifyTid`.
//
// The notification task that reads the ring (class Notify, notify_task.h)
// belongs to the notify library; the ring needs no object of it.
#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>

// One ring slot.
struct NotiEvent {
    uint32_t event;   // exactly one event bit
    int32_t value;    // event-specific number; -1 in a slot never used
    char text1[129];
    char text2[129];
    char text3[33];
    char text4[65];
};
static_assert(sizeof(NotiEvent) == 364, "NotiEvent is 364 bytes");

// Event bits: one bit per kind of event.
enum : uint32_t {
    evDevConnected = 0x100,         // a client took a USB device
    evDevDisconnected = 0x200,      // a client released a USB device
    evDevAttached = 0x400,          // a USB device was plugged in
    evDevDetached = 0x800,          // a USB device was unplugged
    evUsbPowerLimit = 0x1000,       // a port was switched off for drawing too much
    evDailyStatus = 0x10000,        // daily status report (never in the ring)
    evRestart = 0x20000,            // the notification task started (never in the ring)
    evSignalsMark = 0x40000,        // message only: the signals before it were handled
    evPop3Now = 0x80000,            // message only: poll the mailbox now
    evLastMails = 0x100000,         // message only: the orderly end's last mail pass
    evPowerSupply = 0x200000,       // a power supply changed
    evSdIn = 0x400000,              // an SD card was mounted
    evSdOut = 0x800000,             // the card was removed after use
    evSdMissing = 0x1000000,        // no card
    evSdUnusable = 0x2000000,       // the card could not be mounted
    evSdWriteProtected = 0x4000000, // the card is read-only
    evNetLink = 0x8000000,          // the Ethernet link changed
    evMoniLogMail = 0x10000000,     // message only: mail the monitoring log
    evOverheat = 0x20000000,        // overheating or fan warning
    evParamBackup = 0x40000000,     // parameter backup; value is an open descriptor
};

// Groupings of the event bits.
enum : uint32_t {
    evUsbDeviceEvents = 0xf00,       // the four USB device events
    evSdCardEvents = 0x7c00000,      // the five SD card events
    evTrapsAtOnce = 0x2fc01f00,      // their signal sends the pending traps at once
    evSystemWarnings = 0x20001000,   // power limit and overheating
    evRingEvents = 0x6fe01f00,       // every event a post records in the ring
};

class Notify;

// Counts the commits of a mail setting (every smtp_ and pop3_ parameter):
// the mail client forgets the server addresses it resolved when it sees
// the count move, so a changed server is used from the next mail on.
extern std::atomic<unsigned> mailSettingsCommits;

// The notification object while notifications are on, else null. Written
// only by the notification task; posters only test it.
extern std::atomic<Notify*> noti;
// Task id of the running notification task, -1 while none runs.
extern std::atomic<int> notifyTid;

// One device of the USB device table as the mails list it: copied from the
// record under its lock. state 2 published, 3 connected to a client.
struct MailUsbDevice {
    int slot;  // index of the record; its parameters carry slot + 1
    int port;
    int state;
};
// Fills out (at most max) with the published and connected devices; the
// count. Installed by init from the USB server; the default lists none.
using MailUsbDeviceSource = int (*)(MailUsbDevice* out, int max);

// The ring's operations: posting for everybody, the rest for its consumer,
// the notification task.
class NotiRing {
public:
    static constexpr int kRingSlots = 16;

    // Records one event in the ring. False (nothing stored) when
    // notifications are off; a poster that handed over a descriptor
    // (evParamBackup) then closes it itself.
    static bool post(uint32_t event, int value, const char* text1 = nullptr,
                     const char* text2 = nullptr, const char* text3 = nullptr,
                     const char* text4 = nullptr);
    // Sends PM_NOTIFY {event, value} to the notification task. False when no
    // notification task runs.
    static bool signal(uint32_t event, int value);
    // Waits at most ms until the notification task has handled every signal
    // sent before the call (their traps handed to the agent): true when it
    // has, or when no notification task runs. A stop calls it before the
    // tasks end, so that the agent is still there for those traps.
    static bool waitSignalsHandled(int ms);
    // The notification task, on the evSignalsMark message with its value.
    static void signalsHandled(int mark);

    // Takes the ring lock by trying; between tries a task keeps serving its
    // own messages. False (lock not held) once notifications are off.
    static bool lock();
    // Releases the ring lock after a successful lock().
    static void unlock();

    // Consumers, with the ring lock held:
    // slot i (0..15); a consumer may close a backup descriptor and set -1.
    static NotiEvent& slot(int i);
    // The slot the next post overwrites: the oldest one. Slots taken from
    // here on around the ring come in the order they were posted.
    static int oldestSlot();
    static uint32_t mailPending();
    static uint32_t trapPending();
    static void clearMailPending(uint32_t bits);
    static void clearTrapPending(uint32_t bits);
    // True when slot i was pending for a mail (or trap); the bit is cleared.
    static bool takeMailPending(int i);
    static bool takeTrapPending(int i);
    // Slots taken into a mail that is not delivered yet (the pending bit is
    // cleared when the mail is composed; this bit when it went out). A post
    // into the slot clears it.
    static uint32_t mailInFlight();
    static void setMailInFlight(uint32_t bits);
    static void clearMailInFlight(uint32_t bits);
    // When slot i was posted (wall clock), and whether it was put back
    // from before the start (putBack) rather than posted.
    static time_t postedAt(int i);
    static bool carried(int i);

    // The events still to be mailed at an orderly end: the slots pending a
    // mail or in a mail not delivered, oldest first, copied into events and
    // postedAt (at most max); their number. Takes the ring mutex itself,
    // whether or not notifications are on (the task may be gone).
    static int unmailed(NotiEvent* events, time_t* postedAt, int max);
    // At the task's start, before notifications are on: writes an event
    // kept from before the start into the next slot as a post does, with
    // its own time, pending a mail only (its trap went out back then).
    // Takes the ring mutex itself.
    static void putBack(const NotiEvent& event, time_t postedAt);

    // Clears both pending masks and the mails in flight; takes the ring
    // mutex itself and works whether or not notifications are on (the
    // task's start).
    static void clearPendingMasks();
};
