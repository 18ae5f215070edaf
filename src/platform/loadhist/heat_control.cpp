/*
 * Watches the model's heat-control sensors, raises and clears an overheating alarm per sensor
 * slot, and switches the fan. heatControl reads each slot of heatSetFor's set and rounds the
 * reading to whole degrees. A slot enters alarm above its limit and leaves it below the limit:
 * entering shows a blinking E6 on the display, leaving removes it, and each change is reported to
 * the notification ring and the log. Afterwards fanRule applies on/off margins, but only when the
 * product has a fan and a temps array was passed. alarmSince is the state shared between calls;
 * resetHeatControl clears it.
 */
#include "applog.h"
#include "heat_control.h"
#include "catalogue.h"
#include "gpio.h"
#include "moni.h"
#include "notify.h"
#include "product.h"
#include "sensor_tables.h"
#include "wallclock.h"

#include <cstdio>

namespace {
// Log position that log readers and syslog filters key on.
constexpr const char* kLogFile = "utils.cpp";
constexpr int kHeatLine = 1368;

// The fan goes on this close to a limit and off only this far below all.
constexpr int kFanOnMargin = 9;
// With a limit of 70, the fan goes on when any read slot reaches 61 and goes off only when every
// read slot is below 56.
constexpr int kFanOffMargin = 14;

// When each slot went above its limit, 0 while it is not in alarm. Only
// the USB server task runs the heat control.
time_t alarmSince[kHeatSlots] = {};

// Signals the overheat event only when the post into the notification ring succeeded; the log line
// is written whenever MONI_ERR is enabled.
void report(int slot, const char* text)
{
    if (noti.load() && NotiRing::post(evOverheat, slot, text))
        NotiRing::signal(evOverheat, -1);
    if (moniEnabled(MONI_ERR))
        logLine(LogLevel::Error, LogSource{"loadhist", kLogFile, kHeatLine}, kLogMoni | MONI_ERR,
                "Heat control: %s", text);
}

// When fanControl(kFanCheck) is true, the fan is switched with 0 only if no read slot is within
// kFanOffMargin of its limit. Otherwise it is switched with 1 as soon as one read slot is within
// kFanOnMargin. Slots that were not read never count.
void fanRule(const HeatSet& set, const bool* read, const int* degrees)
{
    if (gpio.fanControl(kFanCheck)) {
        for (int i = 0; i < kHeatSlots; ++i)
            if (read[i] && degrees[i] >= set.slots[i].limit - kFanOffMargin)
                return;
        gpio.fanControl(0);
    } else {
        for (int i = 0; i < kHeatSlots; ++i)
            if (read[i] && degrees[i] >= set.slots[i].limit - kFanOnMargin) {
                gpio.fanControl(1);
                return;
            }
    }
}
}  // namespace

int heatControl(int* temps)
{
    const HeatSet& set = heatSetFor(product_params);
    bool read[kHeatSlots] = {};
    int degrees[kHeatSlots] = {};
    for (int i = 0; i < kHeatSlots; ++i) {
        const HeatSlot& s = set.slots[i];
        long raw = 0;
        if (!s.path || !readSensor(s.path, &raw))
            continue;
        read[i] = true;
        // Thousandths are rounded half up for positive readings: 45600 becomes 46 and 45400
        // becomes 45.
        degrees[i] = int(s.wholeDegrees ? raw : (raw + 500) / 1000);
        if (temps)
            temps[i] = degrees[i];

        char text[sizeof(NotiEvent::text1)];
        text[0] = 0;
        // A reading exactly at the limit neither enters nor leaves the alarm.
        if (!alarmSince[i] && degrees[i] > s.limit) {
            time_t now = wallNow();
            // The time is stored as at least 1, because 0 means the slot is not in alarm.
            alarmSince[i] = now > 0 ? now : 1;
            if (gpio.display)
                gpio.display->show('E', '6', LedDisplay::QUEUE | LedDisplay::BLINK1);
            std::snprintf(text, sizeof text, getmuText("Device warning overheating %d°C limit:%d°C"),
                          degrees[i], s.limit);
        } else if (alarmSince[i] && degrees[i] < s.limit) {
            std::snprintf(text, sizeof text, getmuText("Device cool down, now %d°C limit:%d°C"),
                          degrees[i], s.limit);
            alarmSince[i] = 0;
            if (gpio.display)
                gpio.display->show('E', '6', LedDisplay::REMOVE);
        }
        if (text[0])
            report(i, text);
    }
    // The fan is switched only when a temps array was passed.
    if (productHas(ModelFeature::Fan) && temps)
        fanRule(set, read, degrees);
    return 1;
}

void resetHeatControl()
{
    for (time_t& t : alarmSince)
        t = 0;
}
