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

void ShutDown::run()
{
    if (g_first.exchange(false)) {
        if (gpio.display)
            gpio.display->show('R', 'S', LedDisplay::HOLD | LedDisplay::BLINK1);
        if (delay > 0)
            wait(int64_t(delay) * 100);
        Task::postAll(&pmFIN);
        sleep(1);
        Task::killAll(nullptr, SIGTERM);
    }
    ++shutDowns;
    finish();
}
