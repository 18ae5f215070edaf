// The probing steps in time, on a clock the test moves: gaps counted from
// when a step went out, a due step waiting for what was already received,
// and the pause after a burst of conflicts.
#include "mdns_probe_timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {
// The responder's loop on the test's clock, started at 0: a step that is
// due goes out (taking sendTicks), then one receive, which reads the next
// datagram that has come by the end of its wait or finds none. reads: the
// ticks at which datagrams come in. Gives the ticks of the steps.
std::vector<int64_t> steps(const std::vector<int64_t>& reads, int64_t sendTicks)
{
    MdnsProbeTimer t;
    t.restart(0);
    std::vector<int64_t> out;
    int state = 0;
    size_t next = 0;
    for (int64_t now = 0; now < 1000 && state < 4;) {
        if (t.due(state, now) != MdnsProbeTimer::kNone) {
            out.push_back(now);
            now += sendTicks;
            t.sent(now);
            ++state;
        }
        const int64_t wait = t.wait(now);
        if (next < reads.size() && reads[next] <= now + wait) {
            now = std::max(now, reads[next++]);
            t.datagram(now);
        } else {
            now += wait;
            t.quiet();
        }
    }
    return out;
}

TEST(MdnsProbeTimer, StepsAreAGapAfterThePreviousWentOut)
{
    struct Case {
        const char* what;
        std::vector<int64_t> reads;
        int64_t sendTicks;
        std::vector<int64_t> want;  // ticks of the three probes and the announcement
    } cases[] = {
        {"quiet link, quick sends", {}, 0, {25, 50, 75, 100}},
        // A send that takes 30 ticks (a bind that had to be retried): the
        // next step still gives answers a whole gap.
        {"slow sends", {}, 30, {25, 80, 135, 190}},
        // Datagrams that came in by the announcement's time are all read
        // before it goes.
        {"backlog at the announcement", {100, 100, 100, 100}, 0, {25, 50, 75, 101}},
        {"a datagram just before the time", {99}, 0, {25, 50, 75, 100}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(steps(c.reads, c.sendTicks), c.want) << c.what;
}

TEST(MdnsProbeTimer, ADueStepWaitsForTheReceivesToRunDryButNotForEver)
{
    MdnsProbeTimer t;
    t.restart(100);
    EXPECT_EQ(t.due(3, 124), MdnsProbeTimer::kNone);
    // Late: something came in meanwhile and is not read yet.
    t.datagram(300);
    EXPECT_EQ(t.due(3, 300), MdnsProbeTimer::kNone);
    t.quiet();
    EXPECT_EQ(t.due(3, 301), MdnsProbeTimer::kAnnounce);
    EXPECT_EQ(t.due(1, 301), MdnsProbeTimer::kProbe);
    EXPECT_EQ(t.due(4, 301), MdnsProbeTimer::kNone);
    EXPECT_EQ(t.due(-1, 301), MdnsProbeTimer::kNone);
    // A flood: the step goes after kMaxLateReads datagrams.
    t.sent(400);
    for (int i = 0; i < MdnsProbeTimer::kMaxLateReads - 1; ++i)
        t.datagram(425 + i);
    EXPECT_EQ(t.due(0, 480), MdnsProbeTimer::kNone);
    t.datagram(480);
    EXPECT_EQ(t.due(0, 480), MdnsProbeTimer::kProbe);
    // Datagrams read before the step fell due do not count as late.
    t.sent(500);
    for (int i = 0; i < 2 * MdnsProbeTimer::kMaxLateReads; ++i)
        t.datagram(510);
    EXPECT_EQ(t.due(0, 525), MdnsProbeTimer::kNone);
}

TEST(MdnsProbeTimer, ReceiveWaitsEndAtTheNextStep)
{
    MdnsProbeTimer t;
    t.restart(100);
    struct Case {
        int64_t now, want;
    } cases[] = {{100, 10}, {118, 7}, {124, 1}, {125, 1}, {400, 1}};
    for (const Case& c : cases)
        EXPECT_EQ(t.wait(c.now), c.want) << c.now;
}

TEST(MdnsProbeTimer, ABurstOfConflictsPausesTheNextProbe)
{
    struct Case {
        const char* what;
        int conflicts;
        int64_t apart;
        int64_t firstProbeAfter;  // ticks after the last conflict
    } cases[] = {
        {"14 within 10 s", 14, 50, 25},
        {"15 within 10 s", 15, 50, 525},
        {"20 within 10 s", 20, 50, 525},
        {"15 spread over more than 10 s", 15, 75, 25},
    };
    for (const Case& c : cases) {
        MdnsProbeTimer t;
        t.restart(0);
        int64_t now = 1000;
        for (int i = 0; i < c.conflicts; ++i, now += c.apart)
            t.conflict(now);
        const int64_t last = now - c.apart;
        t.quiet();
        EXPECT_EQ(t.due(0, last + c.firstProbeAfter - 1), MdnsProbeTimer::kNone) << c.what;
        EXPECT_EQ(t.due(0, last + c.firstProbeAfter), MdnsProbeTimer::kProbe) << c.what;
    }
}
}  // namespace
