// Library: platform.
// Process state of the supervisor, read and written across the process.
#pragma once
#include <atomic>
#include <cstdint>

// "KickOff" from the environment: 0 cold start, -1 unset, else warm restart.
extern int KickOff;
// Crashes since the state files were created (this start included).
extern int crashes;
// True when the previous run ended in order.
extern bool shutdownOk;
// Wakes the supervision loop from its wait so that it looks at once at
// what changed (a shutdown request, a task's end, a new timer). Safe in a
// signal handler; costs one system call.
void wakeSupervisor();
// The number of wakes so far: the loop reads it before it looks at the
// state, and its wait ends at once when a wake came in between.
uint32_t supervisorWakes();
// Waits until a wake after `seen` or for ms milliseconds (0: returns at
// once); a signal also ends it.
void waitSupervisorWake(uint32_t seen, int64_t ms);

// The shutdown request count; each increment wakes the supervision loop.
// Lock-free: signal handlers increment it.
class ShutDownCount {
public:
    int load() const { return n_.load(); }
    operator int() const { return n_.load(); }
    int operator++()
    {
        int v = ++n_;
        wakeSupervisor();
        return v;
    }
    int operator++(int)
    {
        int v = n_++;
        wakeSupervisor();
        return v;
    }
    ShutDownCount& operator=(int v)
    {
        n_.store(v);
        return *this;
    }

private:
    std::atomic<int> n_{0};
};

// Shutdown requests; any code that wants the process to end increments it.
extern ShutDownCount shutDowns;
// SIGINT signals received.
extern std::atomic<int> sigInts;
// Tick of the last SIGINT or SIGTERM; 0 = none.
extern int64_t signalTick;
// Passes of the supervision loop.
extern int loopCount;
