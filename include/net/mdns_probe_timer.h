// Library: net.
// When the mDNS responder takes its probing steps: three probe pairs, then
// the announcement, each a gap (250 ms) after the previous step's messages
// went out (a slow send does not shorten the time left for answers). A
// step that is due waits until the datagrams already received have been
// read, so that another host's answer that came in time counts however
// late the responder reads it; when datagrams keep coming it stops waiting
// after kMaxLateReads of them. After 15 conflicts within 10 s probing
// starts again only after 5 s more. No clock of its own: the caller passes
// the ticks (1/100 s). One thread.
#pragma once
#include <cstdint>

class MdnsProbeTimer {
public:
    static constexpr int64_t kGap = 25;
    // Longest receive wait while probing.
    static constexpr int64_t kPoll = 10;
    static constexpr int kMaxLateReads = 50;
    static constexpr int kConflictBurst = 15;
    static constexpr int64_t kConflictWindow = 1000;
    static constexpr int64_t kConflictPause = 500;

    enum Step { kNone, kProbe, kAnnounce };

    // Probing (re)starts: the first probe is a gap from now.
    void restart(int64_t now);
    // A conflict sent probing back to its start: as restart, plus the pause
    // after a burst of conflicts.
    void conflict(int64_t now);
    // What the last receive gave: a datagram read at now, or none.
    void datagram(int64_t now);
    void quiet() { quiet_ = true; }
    // The step due at now in a probe state (an MdnsProbeState: below
    // kMdnsAnnounceDue a probe, at it the announcement; others: none).
    Step due(int state, int64_t now) const;
    // The step's messages went out at now.
    void sent(int64_t now);
    // How long the next receive may wait in a probe state: 1..kPoll ticks.
    int64_t wait(int64_t now) const;

private:
    int64_t last_ = 0;
    bool quiet_ = false;
    int lateReads_ = 0;  // datagrams read since the step fell due
    int64_t conflicts_[kConflictBurst] = {};
    int conflictNext_ = 0;
    int conflictCount_ = 0;
};
