// Library: platform.
// Relay control by events: event sources pass their relay code here.
//
// `relayEvent` runs in the caller's thread (main thread, kernel-event task,
// client tasks, SD card task). Codes from different threads are applied one
// after the other under a lock of the relay's own; parameters are read and
// written under their own locks and the relay is switched under the GPIO
// device's lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

// Relay codes, one bit each.
enum : uint32_t {
    RELAY_RESTART = 0x1,          // start-up, after the notification task started
    RELAY_NET_DOWN = 0x2,         // Ethernet link lost (or awaited at start)
    RELAY_NET_UP = 0x4,           // Ethernet link established
    RELAY_PWR1_UP = 0x10,         // power supply 1 established
    RELAY_PWR2_UP = 0x20,         // power supply 2 established
    RELAY_PWR1_DOWN = 0x40,       // power supply 1 interrupted
    RELAY_PWR2_DOWN = 0x80,       // power supply 2 interrupted
    RELAY_SD_IN = 0x100,          // SD card mounted
    RELAY_SD_OUT = 0x200,         // SD card removed or missing
    RELAY_SD_ERR = 0x400,         // SD card cannot be used
    RELAY_USB1_IN = 0x1000,       // a device was plugged into port 1
    RELAY_USB1_OUT = 0x2000,      // ... unplugged from port 1
    RELAY_USB1_ACT = 0x4000,      // the device at port 1 connected to a client
    RELAY_USB1_DEACT = 0x8000,    // ... released by its client
    RELAY_USBN_IN = 0x10000,      // a device was plugged into another port
    RELAY_USBN_OUT = 0x20000,     // ... unplugged from another port
    RELAY_USBN_ACT = 0x40000,     // a device at another port connected to a client
    RELAY_USBN_DEACT = 0x80000,   // ... released by its client
};

// One row of `relayMsgs`: a code, the time it last switched the relay
// (seconds since the epoch, or since start while the clock is not set;
// 0 = never) and its text. The pages read the times without a lock.
struct RelayMsg {
    uint32_t code;
    std::atomic<uint32_t> time;
    const char* text;
};
constexpr int kRelayMsgRows = 18;
// kRelayMsgRows rows and a terminating row with code 0.
extern RelayMsg relayMsgs[kRelayMsgRows + 1];

// Applies one relay code; returns the relay state bits after it (0 when the
// relay is not under event control). An unknown code returns the state
// unchanged and switches nothing.
uint32_t relayEvent(uint32_t code);

// The codes relayEvent was called with, in order (the last 256), whatever
// the model and mode: the tests of the event sources read them.
std::vector<uint32_t> relayEventCalls();
void relayEventCallsReset();
