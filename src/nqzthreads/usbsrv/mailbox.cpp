/*
 * Delivers notices to client tasks and lets the hot-plug side take devices back from their owners.
 * Each ClientMailbox queues MailItems and sends its owner task one PM_USBMAIL pipe message per
 * batch, and the owner empties the queue with take. A MailWaiter carried by an item is woken at
 * most once, with handled false when the box refuses or drops the item. A per-slot owner table and
 * per-slot release generations with one condition variable let takeAwayAndWait and waitForRelease
 * notice signalDeviceReleased. ownedRemoveByMailbox combines these and has the shape of
 * OwnedRemoveHook.
 */
#include "mailbox.h"
#include "devtable.h"
#include <chrono>

void MailWaiter::wake(bool handled)
{
    std::lock_guard<std::mutex> g(m_);
    // The first wake wins; later calls leave woken_ and handled_ unchanged.
    if (woken_)
        return;
    woken_ = true;
    handled_ = handled;
    cv_.notify_all();
}

bool MailWaiter::waitFor(int ms)
{
    std::unique_lock<std::mutex> g(m_);
    // False when ms passes without a wake; the predicate also covers a wake that came before the
    // wait began.
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return woken_; });
}

bool MailWaiter::woken()
{
    std::lock_guard<std::mutex> g(m_);
    return woken_;
}

bool MailWaiter::handled()
{
    std::lock_guard<std::mutex> g(m_);
    return handled_;
}

ClientMailbox::ClientMailbox(int ownerTaskId) : owner_(ownerTaskId) {}

bool ClientMailbox::stealWaiting()
{
    std::lock_guard<std::mutex> g(m_);
    for (const MailItem& it : items_)
        if (it.kind == MailItem::TakeAway &&
            (it.reason == TakeReason::Stolen || it.reason == TakeReason::PortReset))
            return true;
    return false;
}

bool ClientMailbox::post(MailItem item)
{
    bool accepted = false, wake = false;
    {
        std::lock_guard<std::mutex> g(m_);
        if (!closed_) {
            accepted = true;
            // One wake-up per batch: a flood of notices never fills the
            // owner's pipe.
            wake = !signalled_;
            signalled_ = true;
            items_.push_back(std::move(item));
        }
    }
    // A refused item's waiter is woken unhandled, so a sender waiting on it stops at once instead
    // of running out its time.
    if (!accepted) {
        if (item.waiter)
            item.waiter->wake(false);
        return false;
    }
    if (wake) {
        // Addressed by id, outside the lock: an owner that ended meanwhile
        // is simply not found.
        PipeMsg msg{0, PM_USBMAIL, 0, 0};
        if (Task::postById(owner_.load(), &msg) != 0) {
            // Not delivered: the next post tries again.
            std::lock_guard<std::mutex> g(m_);
            signalled_ = false;
        }
    }
    return true;
}

void ClientMailbox::setOwnerTaskId(int id)
{
    std::lock_guard<std::mutex> g(m_);
    owner_ = id;
    signalled_ = false;
}

std::deque<MailItem> ClientMailbox::take()
{
    std::lock_guard<std::mutex> g(m_);
    // Clearing signalled_ together with the queue makes the next post send a new wake-up.
    signalled_ = false;
    std::deque<MailItem> out;
    out.swap(items_);
    return out;
}

void ClientMailbox::close()
{
    std::deque<MailItem> dropped;
    {
        std::lock_guard<std::mutex> g(m_);
        closed_ = true;
        dropped.swap(items_);
    }
    // Waiters of dropped items are woken unhandled; after close, every post is refused.
    for (MailItem& it : dropped)
        if (it.waiter)
            it.waiter->wake(false);
}

bool ClientMailbox::closed()
{
    std::lock_guard<std::mutex> g(m_);
    return closed_;
}

size_t ClientMailbox::size()
{
    std::lock_guard<std::mutex> g(m_);
    return items_.size();
}

namespace {
std::mutex g_ownersMutex;
MailboxRef g_owners[kMaxUsbDevs];

std::mutex g_releaseMutex;
std::condition_variable g_releaseCv;
// A counter per slot rather than a flag, so a waiter that read the value before a release still
// sees the change.
uint64_t g_releaseGen[kMaxUsbDevs];

bool validSlot(int slot)
{
    return slot >= 0 && slot < kMaxUsbDevs;
}
}  // namespace

void setSlotOwnerBox(int slot, MailboxRef box)
{
    if (!validSlot(slot))
        return;
    std::lock_guard<std::mutex> g(g_ownersMutex);
    g_owners[slot] = std::move(box);
}

MailboxRef slotOwnerBox(int slot)
{
    if (!validSlot(slot))
        return nullptr;
    std::lock_guard<std::mutex> g(g_ownersMutex);
    return g_owners[slot];
}

uint64_t releaseGeneration(int slot)
{
    if (!validSlot(slot))
        return 0;
    std::lock_guard<std::mutex> g(g_releaseMutex);
    return g_releaseGen[slot];
}

void signalDeviceReleased(int slot)
{
    if (!validSlot(slot))
        return;
    {
        std::lock_guard<std::mutex> g(g_releaseMutex);
        ++g_releaseGen[slot];
    }
    g_releaseCv.notify_all();
}

bool waitForRelease(int slot, int ms, const std::function<bool()>& released,
                    const std::function<void()>& between)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    Task* self = Task::current();
    for (;;) {
        // ms 0 or less still checks released once before giving up.
        if (released())
            return true;
        if (Clock::now() >= deadline)
            return false;
        // Short slices: the waiter's own messages and mailbox must keep
        // flowing, or two owners taking from each other would both wait.
        if (self)
            while (self->pollMessage()) {
            }
        if (between)
            between();
        if (released())
            return true;
        std::unique_lock<std::mutex> g(g_releaseMutex);
        // The generation is read under the lock before waiting, so an increment made after this
        // point ends the 10 ms slice early.
        uint64_t gen = validSlot(slot) ? g_releaseGen[slot] : 0;
        auto until = std::min(deadline, Clock::now() + std::chrono::milliseconds(10));
        g_releaseCv.wait_until(g, until, [&] { return validSlot(slot) && g_releaseGen[slot] != gen; });
    }
}

bool takeAwayAndWait(int slot, TakeReason reason, int ms, const std::function<void()>& between)
{
    MailboxRef box = slotOwnerBox(slot);
    // A slot with no owner box has nothing to take back, so it counts as released at once.
    if (!box)
        return true;
    MailItem item;
    item.kind = MailItem::TakeAway;
    item.slot = slot;
    item.reason = reason;
    item.waiter = std::make_shared<MailWaiter>();
    std::shared_ptr<MailWaiter> waiter = item.waiter;
    box->post(std::move(item));
    // The wait ends when the owner (or a refusal or close) wakes the waiter, or when the slot's
    // owner box changes.
    return waitForRelease(slot, ms, [&] { return waiter->woken() || slotOwnerBox(slot) != box; },
                          between);
}

bool ownedRemoveByMailbox(UsbDev* dev)
{
    const int slot = dev->slot();
    // A woken waiter does not prove the device was freed, so owner is checked again under the
    // record lock.
    if (takeAwayAndWait(slot, TakeReason::Gone, 2000, nullptr)) {
        int locked = muxIn(dev, "ownedRemove");
        bool free = !dev->owner;
        if (locked)
            muxOut(dev);
        if (free)
            return true;
    }
    // The mark is set under the record lock, where the owner's release
    // looks for it, so one of the two always finishes the removal.
    int locked = muxIn(dev, "ownedRemove");
    bool free = !dev->owner;
    const bool connected = dev->state == USB_DEV_CONNECTED;
    if (!free)
        dev->removePending = true;
    if (locked)
        muxOut(dev);
    // A connect that claimed the device before its mailbox was published
    // may have finished since: its owner is asked now, without a wait.
    if (!free && connected)
        UsbDev::disconnect(dev);
    // True only when no owner holds the device; false leaves it remove-pending for the owner's
    // release.
    return free;
}
