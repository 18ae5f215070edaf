#include "supervisor.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

int KickOff = -1;
int crashes = 0;
bool shutdownOk = true;
ShutDownCount shutDowns;
std::atomic<int> sigInts{0};
int64_t signalTick = 0;
int loopCount = 0;

static_assert(std::atomic<int>::is_always_lock_free, "signal handlers update these counters");
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the wake count is a futex word");

namespace {
// Counts the wakes; the supervision loop sleeps on it as a futex word.
std::atomic<uint32_t> g_wakes{0};

uint32_t* wakeWord()
{
    return reinterpret_cast<uint32_t*>(&g_wakes);
}
}  // namespace

void wakeSupervisor()
{
    int saved = errno;
    g_wakes.fetch_add(1);
    syscall(SYS_futex, wakeWord(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    errno = saved;
}

uint32_t supervisorWakes()
{
    return g_wakes.load();
}

void waitSupervisorWake(uint32_t seen, int64_t ms)
{
    if (ms <= 0 || g_wakes.load() != seen)
        return;
    timespec ts = {time_t(ms / 1000), long(ms % 1000) * 1000000};
    syscall(SYS_futex, wakeWord(), FUTEX_WAIT_PRIVATE, seen, &ts, nullptr, 0);
}
