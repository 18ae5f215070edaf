#include "applog.h"
#include "gpio.h"
#include "iface.h"
#include "param_access.h"
#include "relay_event.h"
#include "startup_steps.h"
#include "supervisor.h"
#include "ticks.h"

#include <time.h>

#include <cstdio>

namespace {
constexpr int64_t kWifiChoiceTicks = 1000;
constexpr int64_t kPowerOffTicks = 78000;
constexpr int kLinkPollMs = 500;
constexpr int kIfacePollMs = 1000;
}  // namespace

bool StartWaits::linkRunning() { return eth0.isUp(nullptr, true); }

bool StartWaits::ifaceRunning(const char* name)
{
    IFace* face = pif ? pif : &eth0;
    return face->isUp(name, true);
}

int64_t StartWaits::ticks() { return getTicks(); }

void StartWaits::pause(int ms)
{
    timespec t{ms / 1000, long(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
        if (stopRequested())
            return;
    }
}

uint32_t StartWaits::relay(uint32_t code) { return relayEvent(code); }

void StartWaits::chooseWifi() { paramSet(pk::wifi, "on"); }

void StartWaits::powerOff()
{
    gpio.powerOff();
    LOGF_INFO("supervisor", kLogConsole | kLogUnlimited,
              "\n+++ GlobalReturnPOff never reached!+++");
}

bool StartWaits::stopRequested() { return shutDowns.load() > 0; }

WaitEnd waitForLink(StartWaits& env, bool wifiHardware, bool powerOffModel)
{
    const int64_t start = env.ticks();
    WaitEnd end = WaitEnd::Ready;
    while (!env.linkRunning()) {
        if (env.stopRequested())
            return WaitEnd::Stopped;
        env.relay(RELAY_NET_DOWN);
        const int64_t waited = env.ticks() - start;
        if (wifiHardware && waited > kWifiChoiceTicks) {
            env.chooseWifi();
            end = WaitEnd::WifiChosen;
            break;
        }
        if (powerOffModel && waited > kPowerOffTicks)
            env.powerOff();
        env.pause(kLinkPollMs);
    }
    env.relay(RELAY_NET_UP);
    return end;
}

WaitEnd waitForIfaceRunning(StartWaits& env, const char* name)
{
    while (!env.ifaceRunning(name)) {
        if (env.stopRequested())
            return WaitEnd::Stopped;
        env.pause(kIfacePollMs);
    }
    return WaitEnd::Ready;
}
