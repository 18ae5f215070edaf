// The event ring shared by posters and the notification task's readers.
#pragma once
#include "notify.h"
#include <pthread.h>
#include <ctime>

struct NotifyRing {
    NotifyRing();

    NotiEvent slots[NotiRing::kRingSlots];
    int ringIndex = 0;        // slot the next post writes
    uint32_t mailPending = 0; // bit i: slot i still goes into an event mail
    uint32_t trapPending = 0; // bit i: slot i still goes out as a trap
    uint32_t mailInFlight = 0; // bit i: slot i is in a mail not yet delivered
    uint32_t carried = 0;     // bit i: slot i was put back from before the start
    time_t postedAt[NotiRing::kRingSlots] = {};  // wall clock of each slot's post
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
};

// The one ring of the process. Never destroyed, so posters in any thread
// may use it up to the process's last instruction.
NotifyRing& notifyRing();
