#include "applog.h"
#include "supervision.h"
#include "cert.h"
#include "crash_accounting.h"
#include "gpio.h"
#include "heap.h"
#include "iface.h"
#include "ip_addr.h"
#include "moni.h"
#include "paramdefs.h"
#include "port_power.h"
#include "product.h"
#include "shutdown.h"
#include "signals.h"
#include "supervision_duties.h"
#include "supervisor.h"
#include "task.h"
#include "ticks.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {
constexpr int64_t kStopLimitTicks = 500;
constexpr int64_t kPeriodTicks = 101;

// The loop's housekeeping and its state (the main thread's alone).
SupervisionDuties g_duties;
}  // namespace

namespace {
// The tick of the loop's next due duty: the periodic duties, the status
// line, the stop limits after a stop signal and after the loop's own stop,
// the next port power timer and the restart (each 0: none).
int64_t nextDueTick(int64_t referenceTick, int64_t portDue, int64_t ownStopTick,
                    int64_t restartTick)
{
    int64_t due = std::min(referenceTick + kPeriodTicks, g_duties.statusDue());
    if (signalTick != 0)
        due = std::min(due, signalTick + kStopLimitTicks);
    if (ownStopTick != 0)
        due = std::min(due, ownStopTick + kStopLimitTicks);
    if (portDue != 0)
        due = std::min(due, portDue);
    if (restartTick != 0)
        due = std::min(due, restartTick);
    return due;
}
}  // namespace

SupervisionDuties& supervisionDuties()
{
    return g_duties;
}

void supervise(int64_t referenceTick, int64_t restartTick)
{
    bool shutdownStarted = false;
    // When the loop had to tell the tasks to end itself (no shutdown task).
    int64_t ownStopTick = 0;
    for (;;) {
        // Read before the state: a wake from here on ends the wait below.
        const uint32_t wakes = supervisorWakes();
        if (countLiveTasks() == 0)
            break;
        syncSignalTick();
        int64_t now = getTicks();
        if (signalTick != 0 && now - signalTick >= kStopLimitTicks)
            break;
        if (ownStopTick != 0 && now - ownStopTick >= kStopLimitTicks)
            break;
        if (restartTick != 0 && now >= restartTick) {
            restartTick = 0;
            ++shutDowns;
        }
        g_duties.statusDuty(now);
        ++loopCount;
        if (now - referenceTick >= kPeriodTicks) {
            g_duties.periodicDuties();
            heapTrimDuty(now);
            referenceTick = getTicks();
        }
        if (shutDowns.load() > 0 && !shutdownStarted) {
            shutdownStarted = true;
            if (!requestShutdown(1)) {
                // Without descriptors for its pipe no shutdown task runs:
                // the tasks are told to end from here, and the loop waits
                // for them no longer than after a stop signal.
                PipeMsg fin = pmFIN;
                Task::postAll(&fin);
                ownStopTick = getTicks();
            }
        }
        const int64_t portDue = checkPortPowerCycles();
        // Asleep until the next duty is due or something wakes the loop: a
        // shutdown request, a task's end, a new port power timer, a signal.
        // A tick is 10 ms; the wait ends at the same place within the due
        // tick as now is within the current one.
        const int64_t left =
            nextDueTick(referenceTick, portDue, ownStopTick, restartTick) - getTicks();
        waitSupervisorWake(wakes, std::max<int64_t>(left, 0) * 10);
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

// The end in its fixed order.
int orderlyEnd()
{
    // The stop record and line; the log is closed and marked not ready.
    if (monilog.ready.load()) {
        MoniLog::sysRecord(1);
        if (moniEnabled(MONI_STA))
            LOGF_INFO("init", kLogMoni | MONI_STA,
                      "System status: %s has shut down (type of shutdown = %d).",
                      product_params.default_name, Task::global_return);
        monilog.close();
        monilog.disable();
    }
    // The address goes, except on a model that powers off on a lost link
    // when it powers off.
    if (!(modelHas(product_params.hw_project, ModelFeature::PowerOffOnLinkLoss) &&
          Task::global_return == kExitPowerOff)) {
        pif->setAddress(unsetV4);
        pif->setDown();
        pif->enableIpv6(false);
    }
    // The certificate store; it stays while a key generation is pending.
    Cert::release();
    // The table lock, the parameter table and the environment, unless
    // tasks outlived the stop-signal limit and still use them.
    releaseSharedState(paramTable());
    // The power-off prints its own first line.
    if (Task::global_return == kExitPowerOff) {
        gpio.powerOff();
        LOGF_INFO("init", kLogConsole | kLogUnlimited, "\n+++ GlobalReturnPOff never reached!+++");
    }
    gpio.close();
    // Last: the next start finds an orderly end.
    markOrderlyEnd();
    std::fflush(stdout);
    return Task::global_return;
}
