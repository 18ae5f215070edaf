/*
 * Implements the shared bus token bucket and the interrupt polling period. configure resets the
 * bucket. take calls refill, which credits only the whole microframes elapsed since last_, and
 * then grants at most the tokens present. simPollInterval turns an endpoint's bInterval into a
 * duration by bus speed.
 */
#include "sim_timing.h"
#include <algorithm>

constexpr std::chrono::microseconds SimBusTiming::kMicroframe;
constexpr int SimBusTiming::kBurstFrames;
constexpr int SimBusTiming::kLateFrames;

void SimBusTiming::configure(const SimThrottle& t, SimClock::time_point now)
{
    set_ = t;
    // Bytes per microframe: the "high" rate of 53,248,000 B/s gives 6656 bytes.
    perFrame_ = t.rate / 8000.0;
    tokens_ = 0;
    waiting_ = false;
    last_ = now;
}

void SimBusTiming::refill(SimClock::time_point now)
{
    if (now < last_ + kMicroframe)
        return;
    auto frames = (now - last_) / kMicroframe;
    // The cap grows from 8 to 400 microframes only while the last take came up short. At 6656
    // bytes per microframe that is 53,248 or 2,662,400 bytes.
    double cap = perFrame_ * (waiting_ ? kLateFrames : kBurstFrames);
    tokens_ = std::min(cap, tokens_ + perFrame_ * static_cast<double>(frames));
    // last_ moves by whole microframes only, so the part of a microframe not yet elapsed is
    // credited on a later refill.
    last_ += frames * kMicroframe;
}

long SimBusTiming::take(long want, SimClock::time_point now)
{
    if (set_.rate <= 0)
        return want;
    refill(now);
    // The fractional part of tokens_ stays in the bucket and adds up across calls.
    long got = std::min(want, static_cast<long>(tokens_));
    tokens_ -= static_cast<double>(got);
    waiting_ = got < want;
    return got;
}

SimClock::duration simPollInterval(const SimEndpoint& e, bool highSpeed)
{
    int b = e.interval;
    if (highSpeed)
        return SimBusTiming::kMicroframe * (1L << (std::min(std::max(b, 1), 16) - 1));
    return std::chrono::milliseconds(std::max(b, 1));
}
