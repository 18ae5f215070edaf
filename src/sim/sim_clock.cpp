// The simulated system clock: records the time it is given and moves the
// process's wall clock to it.
#include "sim_clock.h"
#include "simboard.h"
#include "system_clock.h"
#include "ticks.h"
#include "wallclock.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace {
class SimClock : public SystemClock {
public:
    int setTime(int64_t seconds, long microseconds) override
    {
        if (microseconds < 0 || microseconds > 999999) {
            errno = EINVAL;
            return -1;
        }
        std::lock_guard<std::mutex> l(mutex_);
        mkdir(simPath("").c_str(), 0755);
        FILE* f = std::fopen(simPath("clock").c_str(), "a");
        if (!f)
            return -1;
        std::fprintf(f, "%" PRId64 " %ld %" PRId64 "\n", seconds, microseconds, getTicks());
        if (std::fclose(f) != 0)
            return -1;
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        // To the nanosecond: the wall clock reads the second it was set to
        // at once, and turns it a second later (not at the machine's turn).
        const int64_t machine = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
        const int64_t wanted = seconds * 1000000000 + int64_t(microseconds) * 1000;
        setWallClockOffsetNs(wanted - machine);
        return 0;
    }

private:
    std::mutex mutex_;
};
}  // namespace

SystemClock& simSystemClock()
{
    static SimClock clock;
    return clock;
}

std::vector<SimClockSet> readSimClockRecord(const std::string& path)
{
    std::vector<SimClockSet> sets;
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return sets;
    SimClockSet s{};
    while (std::fscanf(f, "%" SCNd64 " %ld %" SCNd64, &s.seconds, &s.microseconds, &s.ticks) == 3)
        sets.push_back(s);
    std::fclose(f);
    return sets;
}
