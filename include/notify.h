// Notification events: how every subsystem reports to the notification task.
//
// A poster reads `noti`; when it is set it calls noti->post(...) and, when
// that returned true, Notify::signal(event, -1).
#pragma once
#include <atomic>
#include <cstdint>

// One event bit per kind.
enum : uint32_t {
    evDevConnected = 0x100,
    evDevDisconnected = 0x200,
    evDevAttached = 0x400,
    evDevDetached = 0x800,
    evUsbPowerLimit = 0x1000,
    evDailyStatus = 0x10000,
    evRestart = 0x20000,
    evPop3Now = 0x80000,
    evPowerSupply = 0x200000,
    evSdIn = 0x400000,
    evSdOut = 0x800000,
    evSdMissing = 0x1000000,
    evSdUnusable = 0x2000000,
    evSdWriteProtected = 0x4000000,
    evNetLink = 0x8000000,
    evMoniLogMail = 0x10000000,
    evOverheat = 0x20000000,
    evParamBackup = 0x40000000,
};

// One slot of the notification ring.
struct NotiEvent {
    uint32_t event;
    int32_t value;  // -1 in a slot that never held an event
    char text1[129];
    char text2[129];
    char text3[33];
    char text4[65];
};
static_assert(sizeof(NotiEvent) == 364, "NotiEvent is 364 bytes");

class Notify {
public:
    // Records an event in the ring; false when notifications are off.
    bool post(uint32_t event, int value, const char* text1 = nullptr, const char* text2 = nullptr,
              const char* text3 = nullptr, const char* text4 = nullptr);
    // Wakes the notification task; false when none runs.
    static bool signal(uint32_t event, int value);
};

// The notification object while notifications are enabled, else null.
extern std::atomic<Notify*> noti;
// Task id of the running notification task, -1 while none runs.
extern int notifyTid;
