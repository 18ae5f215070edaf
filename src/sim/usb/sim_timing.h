// Bus time of a simulated host controller. Unthrottled, a transfer completes
// as soon as its data is there. Throttled, a token bucket refilled every
// microframe (125 µs) and shared by all devices of the bus pays for the
// bytes moved, and a fixed latency may be added to every completion.
#pragma once
#include "sim_descriptors.h"
#include "sim_model.h"

struct SimThrottle {
    double rate = 0;      // bytes per second; 0: unthrottled
    long latencyUs = 0;  // added to every completion
};

class SimBusTiming {
public:
    static constexpr std::chrono::microseconds kMicroframe{125};
    // An idle bucket fills up to this many microframes of data: a transfer
    // that starts after a pause gets at most this burst.
    static constexpr int kBurstFrames = 8;
    // While transfers wait for the bus, the bus keeps running even when the
    // worker thread is descheduled for a while: up to this many microframes
    // of bus time are made good when it comes back.
    static constexpr int kLateFrames = 400;

    // New settings; the bucket starts empty.
    void configure(const SimThrottle& t, SimClock::time_point now);
    const SimThrottle& settings() const { return set_; }
    // Transfers wait for bus time or latency.
    bool active() const { return set_.rate > 0 || set_.latencyUs > 0; }
    // Grants up to want bytes of bus time now (all of it when unthrottled).
    long take(long want, SimClock::time_point now);
    // When the bucket is refilled next.
    SimClock::time_point nextRefill() const { return last_ + kMicroframe; }
    SimClock::duration latency() const { return std::chrono::microseconds(set_.latencyUs); }
    // The idle bucket's size in bytes.
    double capacity() const { return perFrame_ * kBurstFrames; }

private:
    void refill(SimClock::time_point now);
    SimThrottle set_;
    double perFrame_ = 0;
    double tokens_ = 0;
    bool waiting_ = false;  // the last take wanted more than there was
    SimClock::time_point last_{};
};

// How often the host polls an interrupt endpoint: bInterval frames at full
// and low speed, 2^(bInterval-1) microframes at high speed and above.
SimClock::duration simPollInterval(const SimEndpoint& e, bool highSpeed);
