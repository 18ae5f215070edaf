// STAND-IN until the boot status words exist: counts the confirmations.
// Replaced in place by the firmware update's boot confirmation.
#include "boot_confirm.h"
#include <atomic>

namespace {
std::atomic<int> g_calls{0};
}

int confirmBoot()
{
    ++g_calls;
    return 0;
}

int confirmBootCalls()
{
    return g_calls.load();
}
