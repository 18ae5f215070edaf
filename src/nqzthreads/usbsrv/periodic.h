// The USB server's periodic duties: heat control every second, the port
// current check every minute and an hourly system record, on the models
// that have them. Each inner duty runs only in a pass in which the outer
// one ran.
#pragma once
#include <cstdint>

// Fan and temperature control over the 16-byte temperature buffer.
using HeatControlFn = void (*)(int temperatures[4]);
// The port current check: fills the current and port-count buffers.
using CurrentCheckFn = void (*)(int currents[4], int counts[4]);
// The hourly record (kind 2) with the three buffers.
using SysRecordFn = bool (*)(int kind, const int* a, const int* b, const int* c);

struct UsbPeriodicHooks {
    HeatControlFn heat;
    CurrentCheckFn current;  // null: buffers stay zero
    SysRecordFn record;
};

// The hooks in use: heatControl, the current check once set, and the
// monitoring log's system record.
UsbPeriodicHooks& usbPeriodicHooks();
// The port current check of the power limits (null until it exists).
void setPortCurrentCheck(CurrentCheckFn fn);

// True on the full-featured models, which have the duties.
bool hasPeriodicDuties(uint32_t productId);
// True on the models whose current check runs.
bool hasCurrentCheck(uint32_t productId);

class UsbPeriodic {
public:
    UsbPeriodic(uint32_t productId, const UsbPeriodicHooks& hooks);
    // One pass of the server loop at tick now.
    void pass(int64_t now);
    void clear() { heat_ = current_ = hourly_ = 0; }

private:
    uint32_t product_;
    UsbPeriodicHooks hooks_;
    int64_t heat_ = 0, current_ = 0, hourly_ = 0;  // 0 = never
};
