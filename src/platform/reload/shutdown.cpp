#include "shutdown.h"
#include "gpio.h"
#include "supervisor.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace {
// Only the first shutdown of the process does the stopping; later ones
// only count themselves.
std::atomic<bool> g_first{true};
}  // namespace

const ServiceList* ShutDown::services = nullptr;

bool requestShutdown(int delaySeconds)
{
    ShutDown* sd = new ShutDown;
    sd->delay = delaySeconds;
    if (sd->start(0x8000) >= 0)
        return true;
    delete sd;
    return false;
}

void ShutDown::run()
{
    if (g_first.exchange(false)) {
        if (gpio.display)
            gpio.display->show('R', 'S', LedDisplay::HOLD | LedDisplay::BLINK1);
        if (delay > 0)
            wait(int64_t(delay) * 100);
        // What the services must still do while every task runs (the USB
        // clients' releases reach the log and the notification task).
        if (services)
            beforeStopServices(*services);
        Task::postAll(&pmFIN);
        sleep(1);
        Task::killAll(nullptr, SIGTERM);
    }
    ++shutDowns;
    finish();
}
