// Fan switching and the fan failure alarm (the models with a fan).
#include "applog.h"
#include "catalogue.h"
#include "gpio.h"
#include "gpio_driver.h"
#include "moni.h"
#include "notify.h"
#include "param_access.h"
#include "product.h"

#include <cstdio>

// Mode last switched by fanControl; a non-zero value makes each check without rotation count as a
// failure.
std::atomic<int> fanMode{0};

namespace {
constexpr uint32_t kFanTurning = 0x4;
constexpr int kFanLine = 30;
// Checks without rotation before the alarm: the alarm comes with the
// check that finds this many earlier failures.
constexpr int kAlarmAfter = 3;
}  // namespace

int GPio::fanControl(int mode)
{
    if (!productHas(ModelFeature::Fan))
        return 0;
    bool fanOn = paramOn(pk::fan_on);
    if (mode == 1 || (mode == 0 && !fanOn)) {
        fanMode = mode;
        uint32_t bit = 1u << kFanLine;
        ioctl(mode == 0 ? GPIO_LINE_ON : GPIO_LINE_OFF, &bit);
        if (paramOn(pk::monitoring) && (paramInt(pk::moniflags) & MONI_STA))
            LOGF_INFO("gpio", kLogMoni | MONI_STA, "Fan is switched %s (parameter fan_on:%s)",
                      mode == 1 ? "on" : "off", fanOn ? "yes" : "no");
    }
    uint32_t status = 0;
    // A failed status read counts as no rotation.
    if (ioctl(GPIO_GET_STATUS, &status) != 0)
        status = 0;
    if (status & kFanTurning) {
        // Rotation after more than two failures takes the E7 error off the display.
        if (fanFailures > 2 && display)
            display->show('E', '7', LedDisplay::REMOVE | LedDisplay::BLINK2);
        fanFailures = 0;
    } else if (fanMode != 0) {
        // Trace: checks one to three find 0, 1 and 2 earlier failures; the fourth finds 3, so it
        // beeps and raises the alarm; later checks keep beeping but skip the alarm because the
        // count has passed 3.
        if (fanFailures > 2)
            beep(2);
        if (fanFailures == kAlarmAfter) {
            char text[64];
            std::snprintf(text, sizeof text, "%s", getmuText("ALARM: fan is not working!"));
            // The signal follows only a notification that was actually posted.
            if (noti.load() && NotiRing::post(evOverheat, 0, text))
                NotiRing::signal(evOverheat, -1);
            if (paramOn(pk::monitoring) && (paramInt(pk::moniflags) & MONI_ERR))
                LOGF_ERROR("gpio", kLogMoni | MONI_ERR, "Heat control: %s", text);
            if (display)
                display->show('E', '7', LedDisplay::QUEUE | LedDisplay::BLINK2);
        }
        ++fanFailures;
    }
    // Returns the kFanTurning bit value when the fan turns, else 0.
    return int(status & kFanTurning);
}
