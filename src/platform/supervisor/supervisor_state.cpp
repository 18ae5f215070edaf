#include "supervisor.h"

int KickOff = -1;
int crashes = 0;
bool shutdownOk = true;
std::atomic<int> shutDowns{0};
std::atomic<int> sigInts{0};
int64_t signalTick = 0;
int loopCount = 0;

static_assert(std::atomic<int>::is_always_lock_free, "signal handlers update these counters");
