// Owner confinement of the USB server's clients.
//
// Only a client's own task writes to its connection and closes or frees its
// devices' usbfs handles, epoll records and transfers. Every other thread
// (another client, the hot-plug watcher, the reload watcher, the server
// task, the web pages) hands its wish to the owner through the owner's
// mailbox and wakes the owner with a private task message; the owner drains
// the mailbox between frames. A mailbox outlives its client: items posted
// after the end are dropped and their waiters woken.
#pragma once
#include "task.h"
#include "usbproto.h"
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

// Private task message flag of the mailbox: none of the named flags and
// outside PM_URGENT, so it never ends a wait.
constexpr uint32_t PM_USBMAIL = 0x100000;
static_assert((PM_USBMAIL & PM_URGENT) == 0, "the mail flag must not end waits");

// Why a device is taken away from its owner: another client's connect, the
// device's end, a port-wide release or a failed set configuration (the
// device reset and let go; the item's notice, when it has one, tells the
// client why), the appliance stopping (released as at the client's end,
// without a notice).
enum class TakeReason : uint8_t { Stolen, Gone, PortReset, Stop };

// Woken once when the item it belongs to has been handled or dropped.
class MailWaiter {
public:
    void wake(bool handled);
    // Waits up to ms; true when woken (handled() then tells how).
    bool waitFor(int ms);
    bool woken();
    bool handled();

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool woken_ = false;
    bool handled_ = false;
};

struct MailItem {
    enum Kind : uint8_t { Notice, TakeAway } kind = Notice;
    UsbNotice notice{};      // Notice: code 17 or 19 with its payload;
                             // TakeAway: written after it (code 0: none)
    int slot = -1;           // TakeAway
    TakeReason reason = TakeReason::Stolen;
    std::shared_ptr<MailWaiter> waiter;  // optional
};

class ClientMailbox {
public:
    // The owner's task id may come later (a task gets it when it starts);
    // items wait meanwhile.
    explicit ClientMailbox(int ownerTaskId = -1);
    ClientMailbox(const ClientMailbox&) = delete;
    ClientMailbox& operator=(const ClientMailbox&) = delete;

    // Any thread: queues the item and wakes the owner. False when the owner
    // has ended: the item is dropped and its waiter woken (not handled).
    bool post(MailItem item);
    // The owner: everything queued so far, oldest first.
    std::deque<MailItem> take();
    // The owner, at its end: drops what waits (waking the waiters) and
    // refuses further items.
    void close();
    bool closed();
    int ownerTaskId() const { return owner_.load(); }
    // Items posted before carry no wake-up: the owner looks at size() next.
    void setOwnerTaskId(int id);
    // Items waiting now.
    size_t size();
    // Whether a take-away for another party (a take-over or a port-wide
    // release) waits: a write the owner is blocked in gives up then.
    bool stealWaiting();

private:
    std::mutex m_;
    std::deque<MailItem> items_;
    std::atomic<int> owner_;
    bool closed_ = false;
    bool signalled_ = false;  // a wake-up message is on its way
};

using MailboxRef = std::shared_ptr<ClientMailbox>;

// The mailbox of the client that owns a device slot: set by the connect,
// cleared by the release; null when the slot has no owner.
void setSlotOwnerBox(int slot, MailboxRef box);
MailboxRef slotOwnerBox(int slot);

// The release signal of the device records: the owner raises it after each
// release; waiters compare generations.
uint64_t releaseGeneration(int slot);
void signalDeviceReleased(int slot);

// Waits at most ms for released() to become true. Between looks the calling
// task keeps handling its own messages and runs between() (its own
// mailbox), so two owners waiting on each other cannot deadlock. True when
// released() held in time.
bool waitForRelease(int slot, int ms, const std::function<bool()>& released,
                    const std::function<void()>& between);

// Asks the owner of slot to give the device up and waits at most ms for
// it. True when the owner released it in time (or it had no owner).
bool takeAwayAndWait(int slot, TakeReason reason, int ms, const std::function<void()>& between);

// The hot-plug watcher's hook for an owned device that was unplugged: the
// owner is asked and given 2 s; on time-out the record is left
// remove-pending under its lock, for the owner to complete.
bool ownedRemoveByMailbox(class UsbDev* dev);
