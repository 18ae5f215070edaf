#include "applog.h"
#include "powerlimit.h"
#include "catalogue.h"
#include "connect.h"
#include "devtable.h"
#include "fileutil.h"
#include "gpio.h"
#include "moni.h"
#include "notify.h"
#include "param_access.h"
#include "paramdefs.h"
#include "paths.h"
#include "portpower.h"
#include "product.h"
#include "product_features.h"
#include "ptable.h"
#include "server.h"
#include "ticks.h"
#include "usbproto.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

namespace {
const CurrentLimits kLimits[] = {
    {294, 2, {600, 600, 0, 0}},
    {295, 4, {2000, 970, 800, 800}},
};

const char* const kSensors[kCurrentGroups] = {
    "/sys/class/hwmon/hwmon4/current_c1",
    "/sys/class/hwmon/hwmon4/current_c2",
    "/sys/class/hwmon/hwmon5/current_c1",
    "/sys/class/hwmon/hwmon5/current_c2",
};

// Only devices plugged this long before the reading are blamed.
constexpr int64_t kBlameFromSecs = 61;
constexpr int64_t kBlameToSecs = 119;
constexpr long kSensorClamp = 1000000000;
constexpr int kBlinkHz = 4;
constexpr int kLedColour2 = 2;
constexpr int kLongBeep = 1;
constexpr size_t kEventTextMax = 128;  // 127 characters and the terminator

std::atomic<bool> g_armed[kCurrentGroups];
// The server task and a test command may both run a check.
std::mutex g_checkMutex;
std::atomic<unsigned> g_checksRun{0};

bool validGroup(int g)
{
    return g >= 0 && g < kCurrentGroups;
}

int portLimit()
{
    return std::min(usbPortCount(), kUsbPorts);
}

struct Blamed {
    int slot;
    int port;
    bool connected;
    char manufacturer[64];
    char product[64];
    char serial[64];
};

// A copy of the record when it is one the cut of group g blames.
bool blamed(int slot, int g, int64_t now, Blamed* out)
{
    UsbDev* d = &myDevs[slot];
    int locked = muxIn(d, "cutPowerGroup");
    const int port = d->port;
    bool hit =
        d->state != USB_DEV_EMPTY && port >= 1 && port <= portLimit() && slot2Grp[port - 1] == g;
    if (hit) {
        // The plug tick is the clock's low 32 bits: the difference wraps right.
        int64_t secs = int64_t(uint32_t(uint32_t(now) - d->plugTick)) / 100;
        hit = secs >= kBlameFromSecs && secs <= kBlameToSecs;
    }
    if (hit) {
        out->slot = slot;
        out->port = port;
        out->connected = d->state == USB_DEV_CONNECTED;
        std::snprintf(out->manufacturer, sizeof out->manufacturer, "%s", d->manufacturer);
        std::snprintf(out->product, sizeof out->product, "%s", d->productName);
        std::snprintf(out->serial, sizeof out->serial, "%s", d->serial);
    }
    if (locked)
        muxOut(d);
    return hit;
}

void cutPort(const Blamed& b, uint32_t* releasedPorts)
{
    // The owner is told and releases in its own task. The port-wide release
    // covers every device of the port: a second blamed device there must
    // not be released (and reported) again before its owner got to it.
    const uint32_t bit = 1u << (b.port - 1);
    if (b.connected && !(*releasedPorts & bit)) {
        *releasedPorts |= bit;
        disconnectPort(b.port, usbDiscPower);
    }
    // The protection line is logged whatever categories are selected.
    if (paramOn(pk::monitoring))
        logLine(LogLevel::Error, LogSource{"usbsrv", "usb_srvosd.cpp", 389},
                kLogMoni | MONI_ERR | MONI_UPO,
                "USB port: USB device (%s / %s / %s) at USB port %d consumes too much power. "
                "USB port has been switched off for protection.",
                b.manufacturer, b.product, b.serial, b.port);
    char text[kEventTextMax];
    std::snprintf(text, sizeof text,
                  getmuText("USB port:%d with Device %s %s is switched off due to power limits."), b.port,
                  b.manufacturer, b.product);
    if (noti.load() && NotiRing::post(evUsbPowerLimit, b.port, text))
        NotiRing::signal(evUsbPowerLimit, -1);
    // The commit switches the port off; "fail" keeps it off until the user
    // sets it on again.
    paramSet(pk::dsv_ppwr_, b.port, "fail");
    paramTable().commitAndSave();
    gpio.setPortLed(b.port - 1, 0, 0);
    gpio.setPortLed(b.port - 1, kLedColour2, kBlinkHz);
}
}  // namespace

const CurrentLimits* currentLimits(uint32_t productId)
{
    for (const CurrentLimits& l : kLimits)
        if (l.product == productId)
            return &l;
    return nullptr;
}

const char* currentSensorPath(int g)
{
    return validGroup(g) ? kSensors[g] : nullptr;
}

void resetPowerLimits()
{
    for (auto& a : g_armed)
        a = false;
}

bool powerGroupArmed(int g)
{
    return validGroup(g) && g_armed[g].load();
}

int cutPowerGroup(int g)
{
    if (!validGroup(g))
        return 0;
    const int64_t now = getTicks();
    int cut = 0;
    uint32_t releasedPorts = 0;
    for (int slot = 0; slot < usb_MAXDEVS && slot < kMaxUsbDevs; ++slot) {
        Blamed b;
        if (!blamed(slot, g, now, &b))
            continue;
        cutPort(b, &releasedPorts);
        ++cut;
    }
    if (cut && (swFeatures() & FEAT_BEEPER))
        gpio.beep(kLongBeep);
    return cut;
}

void portCurrentCheck(int currents[kCurrentGroups], int counts[kCurrentGroups])
{
    const CurrentLimits* limits = currentLimits(product_params.hw_project);
    if (!limits)
        return;
    std::lock_guard<std::mutex> g(g_checkMutex);
    for (int grp = 0; grp < limits->groups && grp < kCurrentGroups; ++grp) {
        long value = 0;
        if (!readIntFile(&value, sysPath(kSensors[grp]).c_str(), false))
            continue;
        // A garbled file must not overflow the arithmetic; any real reading
        // is far inside this range.
        value = std::max(-kSensorClamp, std::min(value, kSensorClamp));
        const long c = (value + 500) / 1000;
        currents[grp] = int((12 * c + 50) / 100);
        // After a time below the limit the first reading over it only
        // disarms: a short peak cuts nothing.
        if (c < limits->limitMa[grp])
            g_armed[grp] = true;
        else if (!g_armed[grp].exchange(false))
            cutPowerGroup(grp);
        int used = 0;
        for (int port = 1; port <= portLimit(); ++port)
            used += slot2Grp[port - 1] == grp && slotStat[port - 1] != 0;
        counts[grp] = used;
    }
    g_checksRun.fetch_add(1);
}

unsigned portCurrentChecksRun()
{
    return g_checksRun.load();
}
