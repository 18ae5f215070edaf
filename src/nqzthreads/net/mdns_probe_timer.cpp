// The mDNS responder's probing steps in time.
#include "mdns_probe_timer.h"
#include "mdns_message.h"

#include <algorithm>

void MdnsProbeTimer::restart(int64_t now)
{
    sent(now);
}

void MdnsProbeTimer::sent(int64_t now)
{
    last_ = now;
    lateReads_ = 0;
}

void MdnsProbeTimer::conflict(int64_t now)
{
    conflicts_[conflictNext_] = now;
    conflictNext_ = (conflictNext_ + 1) % kConflictBurst;
    conflictCount_ = std::min(conflictCount_ + 1, kConflictBurst);
    // Someone keeps our name: 15 conflicts (this one counted; the slot
    // written next holds the oldest of them) within the window, and the
    // next probe waits.
    const bool burst =
        conflictCount_ == kConflictBurst && now - conflicts_[conflictNext_] < kConflictWindow;
    sent(burst ? now + kConflictPause : now);
}

void MdnsProbeTimer::datagram(int64_t now)
{
    quiet_ = false;
    if (now >= last_ + kGap)
        ++lateReads_;
}

MdnsProbeTimer::Step MdnsProbeTimer::due(int state, int64_t now) const
{
    if (state < kMdnsProbeFirst || state > kMdnsAnnounceDue || now < last_ + kGap)
        return kNone;
    // What came in by now is read first.
    if (!quiet_ && lateReads_ < kMaxLateReads)
        return kNone;
    return state == kMdnsAnnounceDue ? kAnnounce : kProbe;
}

int64_t MdnsProbeTimer::wait(int64_t now) const
{
    return std::max<int64_t>(1, std::min<int64_t>(kPoll, last_ + kGap - now));
}
