// Port power and per-port use counts.
//
// `slotStat` counts per port (index = port - 1) 100 for every device present
// and 1 for every client connection; it drives the port LEDs on the models
// that have them. Power timers switch a port back on after a power cycle.
// All counters are atomics: several tasks and the supervision loop touch them.
#pragma once
#include "port_power.h"
#include <atomic>
#include <cstdint>

constexpr int kUsbPorts = 20;

extern std::atomic<int> slotStat[kUsbPorts];
extern std::atomic<int> slot2Grp[kUsbPorts];

// Clears the use counts, groups and power timers.
void resetPortPower();
// True on the models with port LEDs (and use counts).
bool hasPortLeds();

// Switches port index p (0-19) off now and on again after ticks; other
// indexes are ignored.
void powerCyclePort(int p, int64_t ticks);
// Tick at which port index p comes back on; 0 = none (or a bad index).
int64_t portPowerTimer(int p);

// Use count and LED steps of a 1-based port: a device plugged or unplugged,
// a client connected or released.
void portPlugged(int port);
void portUnplugged(int port);
void portConnected(int port);
void portReleased(int port);
