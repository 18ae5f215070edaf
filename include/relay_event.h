// Library: platform.
// Relay control by events: event sources pass their relay code here.
#pragma once
#include <cstdint>

// Relay codes of the start-up and the USB device events.
enum : uint32_t {
    RELAY_WARM = 0x1,           // the services have started
    RELAY_NETOFF = 0x2,         // the network connection is interrupted
    RELAY_NETON = 0x4,          // ... established
    RELAY_USB1_IN = 0x1000,     // a device was plugged into port 1
    RELAY_USB1_OUT = 0x2000,    // ... unplugged from port 1
    RELAY_USBN_IN = 0x10000,    // a device was plugged into another port
    RELAY_USBN_OUT = 0x20000,   // ... unplugged from another port
};

// Applies one relay code; returns the relay state bits after it (0 when the
// relay is not under event control).
uint32_t relayEvent(uint32_t code);
