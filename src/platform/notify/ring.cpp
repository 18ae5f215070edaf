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

bool Notify::lock()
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

void Notify::unlock()
{
    pthread_mutex_unlock(&notifyRing().mutex);
}

NotiEvent& Notify::slot(int i)
{
    return notifyRing().slots[i & (kRingSlots - 1)];
}

uint32_t Notify::mailPending()
{
    return notifyRing().mailPending;
}

uint32_t Notify::trapPending()
{
    return notifyRing().trapPending;
}

void Notify::clearMailPending(uint32_t bits)
{
    notifyRing().mailPending &= ~bits;
}

void Notify::clearTrapPending(uint32_t bits)
{
    notifyRing().trapPending &= ~bits;
}

bool Notify::takeMailPending(int i)
{
    uint32_t bit = 1u << (i & (kRingSlots - 1));
    NotifyRing& r = notifyRing();
    bool was = r.mailPending & bit;
    r.mailPending &= ~bit;
    return was;
}

bool Notify::takeTrapPending(int i)
{
    uint32_t bit = 1u << (i & (kRingSlots - 1));
    NotifyRing& r = notifyRing();
    bool was = r.trapPending & bit;
    r.trapPending &= ~bit;
    return was;
}

void Notify::clearPendingMasks()
{
    NotifyRing& r = notifyRing();
    pthread_mutex_lock(&r.mutex);
    r.mailPending = 0;
    r.trapPending = 0;
    pthread_mutex_unlock(&r.mutex);
}
