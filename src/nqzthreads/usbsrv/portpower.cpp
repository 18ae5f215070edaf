// Port power cycles and the per-port use counts with their LEDs.
#include "portpower.h"
#include "gpio.h"
#include "param_choices.h"
#include "param_access.h"
#include "product.h"
#include "supervisor.h"
#include "ticks.h"
#include <iterator>

std::atomic<int> slotStat[kUsbPorts];
std::atomic<int> slot2Grp[kUsbPorts];

namespace {
std::atomic<int64_t> g_powerOn[kUsbPorts];

enum { kLedOff = 0, kColour1 = 1, kColour2 = 2 };

bool validIndex(int p)
{
    return p >= 0 && p < kUsbPorts;
}

bool powerOn(int port)
{
    return paramChoice<PortPower>(pk::dsv_ppwr_, port) == PortPower::on;
}

void led(int port, int colour)
{
    gpio.setPortLed(port - 1, colour, 0);
}
}  // namespace

void resetPortPower()
{
    for (int p = 0; p < kUsbPorts; ++p) {
        slotStat[p] = 0;
        slot2Grp[p] = 0;
        g_powerOn[p] = 0;
    }
}

bool hasPortLeds()
{
    return productHas(ModelFeature::PortLeds);
}

void powerCyclePort(int p, int64_t ticks)
{
    if (!validIndex(p))
        return;
    int64_t at = getTicks() + ticks;
    g_powerOn[p] = at ? at : 1;  // 0 means "no timer"
    gpio.switchPort(p, false);
    // The supervision loop switches the port on again: its wait ends no
    // later than this timer.
    wakeSupervisor();
}

int64_t checkPortPowerCycles()
{
    int64_t now = -1;
    int64_t next = 0;
    for (int p = 0; p < kUsbPorts; ++p) {
        int64_t at = g_powerOn[p].load(std::memory_order_relaxed);
        if (!at)
            continue;
        if (now < 0)
            now = getTicks();
        // A new power cycle of the port in between moves its end: only the
        // timer seen here is cleared.
        // A port the power limit cut meanwhile, or the administrator
        // switched off, stays off.
        if (at <= now) {
            if (g_powerOn[p].compare_exchange_strong(at, 0) && powerOn(p + 1))
                gpio.switchPort(p, true);
        } else if (next == 0 || at < next) {
            next = at;
        }
    }
    return next;
}

int64_t portPowerTimer(int p)
{
    return validIndex(p) ? g_powerOn[p].load() : 0;
}

void portPlugged(int port)
{
    if (!validIndex(port - 1) || !hasPortLeds())
        return;
    if (slotStat[port - 1].fetch_add(100) == 0)
        led(port, kColour1);
}

void portUnplugged(int port)
{
    if (!validIndex(port - 1) || !hasPortLeds())
        return;
    std::atomic<int>& s = slotStat[port - 1];
    int v = s.fetch_sub(100) - 100;
    // No device left on the port, so no client can be left either.
    if (v < 100 && v % 100 > v / 100) {
        s.compare_exchange_strong(v, 0);
        v = 0;
    }
    if (v == 0 && powerOn(port))
        led(port, kLedOff);
}

void portConnected(int port)
{
    if (!validIndex(port - 1) || !hasPortLeds())
        return;
    if (slotStat[port - 1].fetch_add(1) % 100 == 0)
        led(port, kColour2);
}

void portReleased(int port)
{
    if (!validIndex(port - 1) || !hasPortLeds())
        return;
    std::atomic<int>& s = slotStat[port - 1];
    int v = s.load();
    while (v % 100 != 0 && !s.compare_exchange_weak(v, v - 1)) {
    }
    if (v % 100 != 0)
        --v;
    if (v % 100 == 0 && powerOn(port))
        led(port, v >= 100 ? kColour1 : kLedOff);
}
