/*
 * Tests bus timing: SimBusTiming's byte bucket and simPollInterval on fixed SimClock points, then
 * throttling, latency and interrupt pacing through a live host. The bucket is set with configure
 * from a rate in bytes per second and a latency in microseconds. take then returns how many of the
 * wanted bytes the bus grants at a given time. The host tests switch loop devices to source mode
 * and stream bulk IN with readAll. They then check that wall time is at least floorSeconds, the
 * time at the rate less one full bucket. A last group checks that throttle lines are accepted or
 * refused.
 */
#include <chrono>
#include "../../../src/sim/usb/sim_timing.h"
#include "sim_fixture.h"

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Converts a steady_clock span to seconds as a double, for comparison with floorSeconds.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(usbsim_timing_bucket, GrantsTheRateAndAtMostOneBurstAfterIdling)
{
    SimBusTiming t;
    SimClock::time_point t0{};
    t.configure({1000000, 0}, t0);
    // At 1,000,000 bytes per second, one 125 µs microframe is worth 125 bytes. So 124 µs grants
    // nothing and 125 µs grants 125.
    EXPECT_EQ(t.take(1 << 20, t0), 0);  // starts empty
    EXPECT_EQ(t.take(1 << 20, t0 + microseconds(124)), 0);
    EXPECT_EQ(t.take(1 << 20, t0 + microseconds(125)), 125);
    // While a transfer waits, a worker that comes back late gets the bus
    // time it missed, within limits.
    EXPECT_EQ(t.take(1 << 20, t0 + microseconds(125 + 3000)), 3000);
    // One second late would be worth 1,000,000 bytes, but catch-up is capped at kLateFrames
    // microframes of 125 bytes each.
    EXPECT_EQ(t.take(1 << 20, t0 + std::chrono::seconds(1)),
              125L * SimBusTiming::kLateFrames);
    // Idle (nothing wanted more than there was) for a long time: no more
    // than the bucket holds.
    SimClock::time_point i0 = t0 + std::chrono::seconds(2);
    // Asking for only 100 bytes leaves the bucket idle. Ten seconds later the grant is the
    // bucket's capacity, not ten seconds' worth of bytes.
    EXPECT_EQ(t.take(100, i0), 100);
    EXPECT_EQ(t.take(1 << 20, i0 + std::chrono::seconds(10)), static_cast<long>(t.capacity()));
    // Asking every microframe for a second gets the rate.
    SimClock::time_point s = t0 + std::chrono::seconds(20);
    t.configure({1000000, 0}, s);
    long total = 0;
    for (int i = 1; i <= 8000; ++i)
        total += t.take(1 << 20, s + microseconds(125) * i);
    // 8000 microframes of 125 µs make one second, at 125 bytes each.
    EXPECT_EQ(total, 1000000);
    // Late wake-ups lose nothing while they stay within the bucket.
    t.configure({53248000, 0}, s);
    total = 0;
    for (int i = 1; i <= 1000; ++i)
        total += t.take(1 << 20, s + microseconds(700) * i);
    // 53,248,000 bytes per second is 6,656 bytes per microframe. A request every 700 µs falls
    // between microframes, yet over 0.7 s the total is exactly 37,273,600 bytes.
    EXPECT_EQ(total, 53248000L * 7 / 10);
}

TEST(usbsim_timing_bucket, UnthrottledGrantsEverything)
{
    SimBusTiming t;
    t.configure({0, 0}, SimClock::time_point{});
    // A zero rate with zero latency means no throttling, and take grants the full request. A
    // latency alone makes the timing active, and latency() reports it in microseconds.
    EXPECT_FALSE(t.active());
    EXPECT_EQ(t.take(123456, SimClock::time_point{}), 123456);
    t.configure({0, 10}, SimClock::time_point{});
    EXPECT_TRUE(t.active());
    EXPECT_EQ(t.latency(), microseconds(10));
}

struct PollCase {
    unsigned interval;
    bool high;
    SimClock::duration want;
};

void PrintTo(const PollCase& c, std::ostream* os)
{
    *os << "bInterval " << c.interval << (c.high ? " high" : " full");
}

class usbsim_timing_poll : public ::testing::TestWithParam<PollCase> {};

TEST_P(usbsim_timing_poll, IntervalFollowsTheSpeed)
{
    SimEndpoint e;
    // Attribute 3 makes the endpoint an interrupt endpoint.
    e.attr = 3;
    e.interval = static_cast<uint8_t>(GetParam().interval);
    EXPECT_EQ(simPollInterval(e, GetParam().high), GetParam().want);
}

// At full speed, bInterval counts milliseconds, with 0 treated as 1. At high speed it is
// 2^(bInterval - 1) microframes: 10 gives 125 << 9 µs (64 ms), and 0 and 1 both give 125 µs. For
// 255 the exponent stops at 15, which gives 4.096 s.
INSTANTIATE_TEST_SUITE_P(usbsim_timing, usbsim_timing_poll,
                         ::testing::Values(PollCase{10, false, milliseconds(10)},
                                           PollCase{0, false, milliseconds(1)},
                                           PollCase{10, true, microseconds(125 << 9)},
                                           PollCase{1, true, microseconds(125)},
                                           PollCase{0, true, microseconds(125)},
                                           PollCase{255, true, microseconds(125L << 15)}));

class usbsim_timing : public SimHostTest {
protected:
    // A loop device in source mode: bulk IN always has data.
    std::unique_ptr<UsbDeviceFile> source(const std::string& id, const std::string& devpath)
    {
        int n = plug("id=" + id + " model=loop bus=1 devpath=" + devpath);
        auto f = open(1, n);
        // Fields in order: bmRequestType 0x40 (host to device, vendor), bRequest 2, wValue 1, no
        // data. This is the request that puts the loop into source mode, as the comment above
        // states.
        usbdevfs_ctrltransfer mode{0x40, 2, 1, 0, 0, 1000, nullptr};
        EXPECT_EQ(f->control(&mode), 0);
        return f;
    }

    // Reads bytes from every file at once, one 64 KiB URB in flight each.
    static bool readAll(std::vector<UsbDeviceFile*> files, long bytes)
    {
        // Each file has its own URB and a count of bytes still owed. busy counts files with bytes
        // still owed.
        constexpr int kPiece = 65536;
        std::vector<std::unique_ptr<TestUrb>> urbs;
        std::vector<long> left(files.size(), bytes);
        for (UsbDeviceFile* f : files) {
            urbs.emplace_back(new TestUrb(USBDEVFS_URB_TYPE_BULK, 0x81, kPiece));
            if (f->submitUrb(&urbs.back()->urb) != 0)
                return false;
        }
        size_t busy = files.size();
        while (busy) {
            bool progress = false;
            for (size_t i = 0; i < files.size(); ++i) {
                // A zero-millisecond readiness check, so one idle file does not stall the others.
                if (left[i] <= 0 || !ready(*files[i], 0))
                    continue;
                usbdevfs_urb* u = nullptr;
                // Any reap error, a completed URB other than this file's own, or a non-zero status
                // ends the run as a failure.
                if (files[i]->reapUrbNdelay(&u) != 0 || u != &urbs[i]->urb || u->status != 0)
                    return false;
                // The last read may overshoot and drive left below zero, which still counts as
                // done.
                left[i] -= u->actual_length;
                progress = true;
                if (left[i] <= 0)
                    --busy;
                else if (files[i]->submitUrb(u) != 0)
                    return false;
            }
            // When no file had a completion, wait up to 5 s on the files still reading. A timeout
            // or poll error fails the run.
            if (!progress) {
                std::vector<pollfd> p;
                for (size_t i = 0; i < files.size(); ++i)
                    if (left[i] > 0)
                        p.push_back({files[i]->pollFd(), POLLOUT, 0});
                if (::poll(p.data(), p.size(), 5000) <= 0)
                    return false;
            }
        }
        return true;
    }
};

// The least time bytes can take at rate from an empty bucket that was
// allowed to fill up once.
double floorSeconds(long bytes, double rate)
{
    SimBusTiming t;
    t.configure({rate, 0}, SimClock::time_point{});
    // For 2 MiB at 1e6 bytes per second, this is (2,097,152 - capacity) / 1e6 seconds, a little
    // under 2.1 s.
    return (static_cast<double>(bytes) - t.capacity()) / rate;
}

TEST_F(usbsim_timing, ThrottledBulkInTakesAtLeastItsTime)
{
    auto f = source("a", "1.1");
    ASSERT_EQ(cmd("throttle bus=1 rate=1000000"), "ok");
    const long bytes = 2L << 20;
    auto t0 = Clock::now();
    ASSERT_TRUE(readAll({f.get()}, bytes));
    EXPECT_GE(seconds(Clock::now() - t0), floorSeconds(bytes, 1e6));
}

TEST_F(usbsim_timing, DevicesOfABusShareItsRate)
{
    auto a = source("a", "1.1");
    auto b = source("b", "1.2");
    ASSERT_EQ(cmd("throttle bus=1 rate=1000000"), "ok");
    const long each = 1L << 20;
    auto t0 = Clock::now();
    ASSERT_TRUE(readAll({a.get(), b.get()}, each));
    // Two devices of 1 MiB each on one bus must take at least as long as 2 MiB through a single
    // bucket at that rate.
    EXPECT_GE(seconds(Clock::now() - t0), floorSeconds(2 * each, 1e6));
}

TEST_F(usbsim_timing, LatencyDelaysEveryCompletion)
{
    auto f = source("a", "1.1");
    // No rate limit, but 50,000 µs (50 ms) of latency on each completion.
    ASSERT_EQ(cmd("throttle bus=1 rate=off latency=50000"), "ok");
    for (int i = 0; i < 3; ++i) {
        // The first pass submits a zero-length bulk OUT with a null buffer; it must still wait the
        // full latency.
        TestUrb u(USBDEVFS_URB_TYPE_BULK, 0x01, i == 0 ? 0 : 512);
        auto t0 = Clock::now();
        ASSERT_EQ(f->submitUrb(&u.urb), 0);
        ASSERT_EQ(reapWait(*f), &u.urb);
        EXPECT_GE(Clock::now() - t0, milliseconds(50)) << i;
    }
}

struct IntervalCase {
    const char* speed;
    SimClock::duration interval;
};

void PrintTo(const IntervalCase& c, std::ostream* os) { *os << c.speed; }

class usbsim_timing_interrupt : public usbsim_timing,
                                public ::testing::WithParamInterface<IntervalCase> {};

TEST_P(usbsim_timing_interrupt, NeverServedFasterThanItsInterval)
{
    // The keyboard has a report every millisecond; the endpoint's bInterval
    // is 10.
    int n = plug(std::string("id=k model=hid period=1 bus=1 devpath=1.3 speed=") +
                 GetParam().speed);
    auto f = open(1, n);
    const int reports = 5;
    auto t0 = Clock::now();
    for (int i = 0; i < reports; ++i) {
        TestUrb u(USBDEVFS_URB_TYPE_INTERRUPT, 0x81, 8);
        ASSERT_EQ(f->submitUrb(&u.urb), 0);
        ASSERT_EQ(reapWait(*f), &u.urb);
    }
    EXPECT_GE(Clock::now() - t0, (reports - 1) * GetParam().interval);
}

// The spans are simPollInterval's values for bInterval 10 at full and at high speed.
INSTANTIATE_TEST_SUITE_P(usbsim_timing, usbsim_timing_interrupt,
                         ::testing::Values(IntervalCase{"full", milliseconds(10)},
                                           IntervalCase{"high", microseconds(125 << 9)}),
                         [](const ::testing::TestParamInfo<IntervalCase>& i) {
                             return std::string(i.param.speed);
                         });

struct ThrottleCase {
    const char* what;
    const char* line;
    bool ok;
};

void PrintTo(const ThrottleCase& c, std::ostream* os) { *os << c.line; }

class usbsim_timing_command : public usbsim_timing,
                              public ::testing::WithParamInterface<ThrottleCase> {};

TEST_P(usbsim_timing_command, ThrottleWordsAreChecked)
{
    std::string r = cmd(GetParam().line);
    // Accepted lines must start with "ok". Refused ones must also start with "err ", not just fail
    // the "ok" check.
    EXPECT_EQ(r.compare(0, 2, "ok") == 0, GetParam().ok) << r;
    if (!GetParam().ok) {
        EXPECT_EQ(r.compare(0, 4, "err "), 0) << r;
    }
}

// rate takes bytes per second or the words high, full and off, and latency is optional. A rate of
// 10 is refused as too small. Bus 0, a missing bus or rate, a negative latency, an unknown key and
// a bare word without '=' are all refused.
INSTANTIATE_TEST_SUITE_P(
    usbsim_timing, usbsim_timing_command,
    ::testing::Values(ThrottleCase{"bytes per second", "throttle bus=1 rate=53248000", true},
                      ThrottleCase{"high speed bulk", "throttle bus=2 rate=high latency=125", true},
                      ThrottleCase{"full speed bulk", "throttle bus=2 rate=full", true},
                      ThrottleCase{"off", "throttle bus=1 rate=off", true},
                      ThrottleCase{"rate missing", "throttle bus=1", false},
                      ThrottleCase{"rate not a number", "throttle bus=1 rate=fast", false},
                      ThrottleCase{"rate too small", "throttle bus=1 rate=10", false},
                      ThrottleCase{"bus zero", "throttle bus=0 rate=off", false},
                      ThrottleCase{"bus missing", "throttle rate=off", false},
                      ThrottleCase{"negative latency", "throttle bus=1 rate=off latency=-1", false},
                      ThrottleCase{"unknown word", "throttle bus=1 rate=off burst=9", false},
                      ThrottleCase{"bare word", "throttle bus=1 rate=off now", false}),
    [](const ::testing::TestParamInfo<ThrottleCase>& i) { return testName(i.param.what); });

}  // namespace
