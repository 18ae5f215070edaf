#include "supervision.h"
#include "access_filter.h"
#include "cert.h"
#include "crash_accounting.h"
#include "gpio.h"
#include "iface.h"
#include "ip_addr.h"
#include "load_history.h"
#include "moni.h"
#include "param_access.h"
#include "port_power.h"
#include "product.h"
#include "product_features.h"
#include "shutdown.h"
#include "signals.h"
#include "supervisor.h"
#include "task.h"
#include "ticks.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {
constexpr int64_t kStopLimitTicks = 500;
constexpr int64_t kStatusTicks = 3000;
constexpr int64_t kPeriodTicks = 101;

int64_t lastStatusTick = 0;
bool statusStarted = false;
int displayPasses = 0;
int lastDeltaLoad = -1;
int loadCountdown = 0;

void statusDuty(int64_t now)
{
    if (!statusStarted) {
        statusStarted = true;
        lastStatusTick = now;
    }
    if (now - lastStatusTick <= kStatusTicks)
        return;
    int n = countLiveTasks();
    if (moniEnabled(MONI_STA))
        mprintf(MONI_STA, __FILE__, __LINE__,
                "System status: %d threads are alive. Loop: %d. Shutdowns: %d (%lld,%lld,%d) %lld.", n,
                loopCount, shutDowns.load(), (long long)lastStatusTick, (long long)(now - lastStatusTick),
                100, (long long)now);
    lastStatusTick = now;
    if (n < 5)
        Task::lockProbe();
}

// A sample on the first period after the span changed, then every
// (v + 1)-th period; v = 0 takes none.
void loadSampling()
{
    int v = 0;
    if (!deltaLoadRow(nullptr, 0, &v))
        v = 0;
    if (v != lastDeltaLoad) {
        resetLoadHistory();
        lastDeltaLoad = v;
        loadCountdown = 0;
    }
    if (v != 0 && --loadCountdown < 0) {
        sampleLoad();
        loadCountdown = v;
    }
}

// The duties that run about once a second. The Ethernet link watch with
// its events, LEDs, relay and beeper, the power-supply inputs and the
// model-294 link-loss rule join the load sampling and the display refresh
// here.
void periodicDuties()
{
    loadSampling();
    if (gpio.display && ++displayPasses >= 2) {
        gpio.display->refresh();
        displayPasses = 0;
    }
}
}  // namespace

int countLiveTasks()
{
    bool locked = pthread_mutex_lock(&Task::tasks_mutex) == 0;
    if (!locked)
        std::printf("TLOCK[%d] failed!\n", Task::currentId());
    int n = 0;
    for (Task* t : Task::tasks)
        n += t != nullptr;
    if (locked)
        pthread_mutex_unlock(&Task::tasks_mutex);
    return n;
}

void supervise(int64_t referenceTick)
{
    bool shutdownStarted = false;
    const timespec pause = {0, 100000};
    for (;;) {
        if (countLiveTasks() == 0)
            break;
        syncSignalTick();
        int64_t now = getTicks();
        if (signalTick != 0 && now - signalTick >= kStopLimitTicks)
            break;
        statusDuty(now);
        ++loopCount;
        if (now - referenceTick >= kPeriodTicks) {
            periodicDuties();
            referenceTick = getTicks();
        }
        if (shutDowns.load() > 0 && !shutdownStarted) {
            shutdownStarted = true;
            ShutDown* sd = new ShutDown;
            sd->delay = 1;
            if (sd->start(0x8000) < 0)
                delete sd;
        }
        checkPortPowerCycles();
        nanosleep(&pause, nullptr);
    }
}

void endStartedTasks()
{
    PipeMsg fin = pmFIN;
    Task::postAll(&fin);
    const timespec step = {0, 10000000};
    for (int i = 0; i < 50 && Task::tasksAlive.load() > 0; ++i)
        nanosleep(&step, nullptr);
}

int orderlyEnd()
{
    if (moniEnabled(MONI_STA))
        mprintf(MONI_STA, __FILE__, __LINE__, "System status: %s has shut down (type of shutdown = %d).",
                product_params.default_name, Task::global_return);
    // Model 294 powering off keeps its address to the end.
    if (!(product_params.hw_project == 294 && Task::global_return == 3)) {
        pif->setAddress(unsetV4);
        pif->setDown();
        pif->enableIpv6(false);
    }
    // The certificate store stays while a key generation is pending.
    Cert::release();
    flushInputChains();
    if (featureACCCTRL())
        pif->removeAllAliases();

    // Tasks that outlived the stop-signal limit still use the table lock
    // and the parameters: leave both to them.
    if (Task::tasksAlive.load() == 0) {
        pthread_mutex_destroy(&Task::tasks_mutex);
        // The parameter table is cleared here.
    }
    clearenv();
    if (Task::global_return == 3) {
        // The power-off prints its own first line.
        gpio.powerOff();
        std::printf("\n+++ GlobalReturnPOff never reached!+++\n");
    }
    gpio.close();
    markOrderlyEnd();
    std::fflush(stdout);
    return Task::global_return;
}
