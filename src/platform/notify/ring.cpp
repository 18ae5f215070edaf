#include "ring.h"
#include "task.h"
#include <ctime>

std::atomic<Notify*> noti{nullptr};
std::atomic<int> notifyTid{-1};

NotifyRing::NotifyRing()
{
    for (NotiEvent& e : slots)
        e = NotiEvent{0, -1, "", "", "", ""};
}

NotifyRing& notifyRing()
{
    // Trivially destructible members only: nothing runs at exit, so a late
    // poster still finds a valid ring.
    static NotifyRing ring;
    return ring;
}

bool NotiRing::lock()
{
    NotifyRing& r = notifyRing();
    Task* self = Task::current();
    bool taken = false;
    while (noti.load()) {
        if (pthread_mutex_trylock(&r.mutex) == 0) {
            taken = true;
            break;
        }
        // The notification task holds the ring for a whole pass: a task
        // keeps serving its pipe meanwhile, a plain thread just sleeps.
        if (self) {
            self->wait(1);
        } else {
            timespec ms{0, 1000000};
            nanosleep(&ms, nullptr);
        }
    }
    if (!noti.load()) {
        if (taken)
            pthread_mutex_unlock(&r.mutex);
        return false;
    }
    return true;
}

void NotiRing::unlock()
{
    pthread_mutex_unlock(&notifyRing().mutex);
}

NotiEvent& NotiRing::slot(int i)
{
    return notifyRing().slots[i & (kRingSlots - 1)];
}

std::atomic<unsigned> mailSettingsCommits{0};

int NotiRing::oldestSlot()
{
    return notifyRing().ringIndex;
}

uint32_t NotiRing::mailPending()
{
    return notifyRing().mailPending;
}

uint32_t NotiRing::trapPending()
{
    return notifyRing().trapPending;
}

void NotiRing::clearMailPending(uint32_t bits)
{
    notifyRing().mailPending &= ~bits;
}

void NotiRing::clearTrapPending(uint32_t bits)
{
    notifyRing().trapPending &= ~bits;
}

uint32_t NotiRing::mailInFlight()
{
    return notifyRing().mailInFlight;
}

void NotiRing::setMailInFlight(uint32_t bits)
{
    notifyRing().mailInFlight |= bits;
}

void NotiRing::clearMailInFlight(uint32_t bits)
{
    notifyRing().mailInFlight &= ~bits;
}

bool NotiRing::carried(int i)
{
    return notifyRing().carried & (1u << (i & (kRingSlots - 1)));
}

time_t NotiRing::postedAt(int i)
{
    return notifyRing().postedAt[i & (kRingSlots - 1)];
}

bool NotiRing::takeMailPending(int i)
{
    uint32_t bit = 1u << (i & (kRingSlots - 1));
    NotifyRing& r = notifyRing();
    bool was = r.mailPending & bit;
    r.mailPending &= ~bit;
    return was;
}

bool NotiRing::takeTrapPending(int i)
{
    uint32_t bit = 1u << (i & (kRingSlots - 1));
    NotifyRing& r = notifyRing();
    bool was = r.trapPending & bit;
    r.trapPending &= ~bit;
    return was;
}

void NotiRing::clearPendingMasks()
{
    NotifyRing& r = notifyRing();
    pthread_mutex_lock(&r.mutex);
    r.mailPending = 0;
    r.trapPending = 0;
    r.mailInFlight = 0;
    pthread_mutex_unlock(&r.mutex);
}
