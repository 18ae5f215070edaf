#include "applog.h"
#include "supervision_duties.h"
#include "gpio.h"
#include "gpio_driver.h"
#include "iface.h"
#include "load_history.h"
#include "moni.h"
#include "notify.h"
#include "param_choices.h"
#include "param_access.h"
#include "product.h"
#include "product_features.h"
#include "ptable.h"
#include "relay_event.h"
#include "supervisor.h"
#include "task.h"
#include "ticks.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {
// The fully-up link states by model; a model not listed is fully up with
// any link. hwFrom: the row holds from this hardware major version on.
struct FullyUpRow {
    uint32_t model;
    uint32_t hwFrom;
    unsigned states[2];  // 0 = unused
};
constexpr FullyUpRow kFullyUp[] = {
    {295, 2, {18, 33}},
    {295, 0, {17, 0}},
};

int initialLinkState(uint32_t model)
{
    return modelHas(model, ModelFeature::TwoConnectors) ? 17 : 16;
}
}  // namespace

int countLiveTasks()
{
    const bool locked = pthread_mutex_lock(&Task::tasks_mutex) == 0;
    if (!locked)
        LOGF_ERROR("supervisor", kLogConsole, "TLOCK[%d] failed!", Task::currentId());
    int n = 0;
    for (Task* t : Task::tasks)
        n += t != nullptr;
    if (locked)
        pthread_mutex_unlock(&Task::tasks_mutex);
    return n;
}

bool linkFullyUp(uint32_t model, uint32_t hwMajor, unsigned state)
{
    for (const FullyUpRow& row : kFullyUp) {
        if (row.model != model || hwMajor < row.hwFrom)
            continue;
        return state != 0 && (state == row.states[0] || state == row.states[1]);
    }
    return state != 0;
}

void SupervisionDuties::defaultResetLoad() { resetLoadHistory(); }
void SupervisionDuties::defaultSampleLoad() { ::sampleLoad(); }
void SupervisionDuties::defaultBeep() { gpio.beep(0); }

void SupervisionDuties::statusDuty(int64_t now)
{
    if (!statusStarted) {
        statusStarted = true;
        lastStatusTick = now;
    }
    if (now - lastStatusTick <= kStatusTicks)
        return;
    const int n = countLiveTasks();
    if (moniEnabled(MONI_STA))
        LOGF_INFO(
            "supervisor", kLogMoni | MONI_STA,
            "System status: %d threads are alive. Loop: %d. Shutdowns: %d (%lld,%lld,%d) %lld.", n,
            loopCount, shutDowns.load(), (long long)lastStatusTick,
            (long long)(now - lastStatusTick), 100, (long long)now);
    lastStatusTick = now;
    if (n < 5)
        Task::lockProbe();
}

// A sample on the first period after the span changed, then every
// (v + 1)-th period; v = 0 ("---") takes none.
void SupervisionDuties::loadSampling()
{
    int v = 0;
    if (!deltaLoadRow(nullptr, 0, &v))
        v = 0;
    if (v != lastDeltaLoad) {
        resetLoad();
        lastDeltaLoad = v;
        loadCountdown = 0;
    }
    if (v != 0 && --loadCountdown < 0) {
        sampleLoad();
        loadCountdown = v;
    }
}

void SupervisionDuties::linkWatch(int64_t now, int state)
{
    const uint32_t model = product_params.hw_project;
    if (lastLinkState < 0)
        lastLinkState = initialLinkState(model);
    if (state == lastLinkState)
        return;
    if (noti.load() && NotiRing::post(evNetLink, state))
        NotiRing::signal(evNetLink, -1);
    if (gpio.display && paramOn(pk::disp_lnk)) {
        const bool up = linkFullyUp(model, product_params.hw_major, unsigned(state));
        gpio.display->show('E', '5', up ? LedDisplay::REMOVE : LedDisplay::QUEUE | LedDisplay::BLINK1);
    }
    relayEvent(state == 0 ? RELAY_NET_DOWN : RELAY_NET_UP);
    if (moniEnabled(MONI_STA))
        LOGF_INFO("supervisor", kLogMoni | MONI_STA, "System status: network link is %s.",
                  state == 0 ? "down" : "up");
    if (modelHas(model, ModelFeature::PowerOffOnLinkLoss))
        linkLostAt = state == 0 ? now : 0;
    lastLinkState = state;
}

// Bit 0 and bit 1 of the GPIO status are the two supply inputs; a set bit
// is a supply that failed. A failed request reads as 0.
void SupervisionDuties::powerInputs()
{
    if (!(swFeatures() & FEAT_RELAY) || paramChoice<RelayMode>(pk::relay_ctrl) != RelayMode::eve)
        return;
    uint32_t status = 0;
    if (gpio.ioctl(GPIO_GET_STATUS, &status) < 0)
        status = 0;
    const int inputs = int(status & 3);
    const int changed = inputs ^ lastInputs;
    if (changed & 1)
        relayEvent(inputs & 1 ? RELAY_PWR1_DOWN : RELAY_PWR1_UP);
    if (changed & 2)
        relayEvent(inputs & 2 ? RELAY_PWR2_DOWN : RELAY_PWR2_UP);
    lastInputs = inputs;
}

void SupervisionDuties::periodicDuties()
{
    const int64_t now = getTicks();
    loadSampling();
    int state = 0;
    if (gpio.display && ++displayPasses >= 2) {
        gpio.display->refresh();
        displayPasses = 0;
    }
    if (!paramOn(pk::wifi)) {
        unsigned flags = 0;
        eth0.linkState(&flags);
        state = int(flags);
        linkWatch(now, state);
    }
    // While Wi-Fi is in use the state stays 0: the beep sounds then too.
    if (!linkFullyUp(product_params.hw_project, product_params.hw_major, unsigned(state)) && paramOn(pk::beepLnk))
        beep();
    powerInputs();
    if (linkLostAt != 0 && now - linkLostAt > kLinkLossPowerOffTicks) {
        linkLostAt = 0;
        Task::global_return = kExitPowerOff;
        ++shutDowns;
    }
}

bool releaseSharedState(PTable& table)
{
    if (Task::tasksAlive.load() != 0)
        return false;
    pthread_mutex_destroy(&Task::tasks_mutex);
    table.clear();
    clearenv();
    return true;
}

void endProcess(int code)
{
    if (Task::tasksAlive.load() != 0) {
        std::fflush(nullptr);
        _exit(code);
    }
    std::exit(code);
}
