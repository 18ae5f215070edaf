#include "periodic.h"
#include "heat_control.h"
#include "moni.h"
#include "product.h"
#include <cstring>

namespace {
constexpr int64_t kHeatTicks = 100;
constexpr int64_t kCurrentTicks = 6000;
constexpr int64_t kHourlyTicks = 360000;

bool monilogRecord(int kind, const int* a, const int* b, const int* c)
{
    return MoniLog::sysRecord(kind, a, b, c);
}

bool due(int64_t stamp, int64_t now, int64_t period)
{
    return stamp == 0 || now - stamp > period;
}
}  // namespace

namespace {
void heatOnce(int temperatures[4])
{
    heatControl(temperatures);
}
}  // namespace

UsbPeriodicHooks& usbPeriodicHooks()
{
    static UsbPeriodicHooks hooks{heatOnce, nullptr, monilogRecord};
    return hooks;
}

void setPortCurrentCheck(CurrentCheckFn fn)
{
    usbPeriodicHooks().current = fn;
}

bool hasPeriodicDuties(uint32_t productId)
{
    return modelHas(productId, ModelFeature::FullFeatured);
}

bool hasCurrentCheck(uint32_t productId)
{
    return modelHas(productId, ModelFeature::PortCurrentCheck);
}

UsbPeriodic::UsbPeriodic(uint32_t productId, const UsbPeriodicHooks& hooks)
    : product_(productId), hooks_(hooks)
{
}

void UsbPeriodic::pass(int64_t now)
{
    if (!hasPeriodicDuties(product_) || !due(heat_, now, kHeatTicks))
        return;
    heat_ = now;
    int temps[4] = {};
    if (hooks_.heat)
        hooks_.heat(temps);
    if (!due(current_, now, kCurrentTicks))
        return;
    current_ = now;
    int currents[4] = {}, counts[4] = {};
    if (hasCurrentCheck(product_) && hooks_.current)
        hooks_.current(currents, counts);
    if (!due(hourly_, now, kHourlyTicks))
        return;
    hourly_ = now;
    if (hooks_.record)
        hooks_.record(2, temps, currents, counts);
}
