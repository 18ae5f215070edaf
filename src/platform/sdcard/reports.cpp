// The production reports of a slot state change, and the seams in use.
#include "sdcard.h"
#include "gpio.h"
#include "notify.h"
#include "param_access.h"
#include "relay_event.h"

SdReports::~SdReports() = default;

void SdReports::event(uint32_t ev, const char* host, const char* name, const char* label)
{
    if (noti.load() && NotiRing::post(ev, 0, host, name, label, nullptr))
        NotiRing::signal(ev, -1);
}

bool SdReports::displayOn()
{
    return gpio.display != nullptr && paramOn(pk::disp_sdc);
}

void SdReports::display(const char* text, int flags)
{
    if (gpio.display)
        gpio.display->show(text[0], text[1], flags);
}

void SdReports::relay(uint32_t code)
{
    relayEvent(code);
}

namespace {
Mounter* g_mounter = nullptr;
SdReports* g_reports = nullptr;
}  // namespace

void setSdMounter(Mounter* m)
{
    g_mounter = m;
}

void setSdReports(SdReports* r)
{
    g_reports = r;
}

Mounter& sdMounter()
{
    static Mounter real;
    return g_mounter ? *g_mounter : real;
}

SdReports& sdReports()
{
    static SdReports real;
    return g_reports ? *g_reports : real;
}
