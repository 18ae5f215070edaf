// Library: platform.
//
// The housekeeping of the supervision loop (src/init/supervision.cpp runs
// the loop and the orderly end): the status line about every 30 s, and
// about once a second the load sampling, the display refresh, the Ethernet
// link watch with its event, display, relay and beeper reactions, the
// power-supply inputs that drive the relay, and the link-loss power-off of
// model 294. Then the shared state the end frees once every task is gone.
//
// Threads: everything here runs in the main thread, and the duties' state
// is the main thread's alone. The GPIO status request takes the GPIO
// device's mutex (GPio::ioctl); the notification ring, the relay and the
// log take their own locks.
#pragma once
#include <cstdint>

class PTable;

// Occupied slots of the task table, counted under Task::tasks_mutex; when
// the lock fails, "TLOCK[<caller's task id>] failed!" and counted anyway.
int countLiveTasks();

// Whether a link state word (IFace::linkState's flags) is the model's
// "fully up": model 295 with hardware major below 2 only 17 (both ports);
// 295 with hardware 2 or later 18 or 33; every other model any link. The
// link watch's display rule and the link beep both ask it.
bool linkFullyUp(uint32_t model, uint32_t hwMajor, unsigned state);

class SupervisionDuties {
public:
    // Each pass, with the pass's tick: more than 3000 ticks after the last
    // run (the first pass only takes the stamp) one status line in
    // category 2, then the stamp moves on whether logged or not.
    void statusDuty(int64_t now);
    // The first tick at which statusDuty logs again (valid after its
    // first run).
    int64_t statusDue() const { return lastStatusTick + kStatusTicks + 1; }
    // The once-a-second duties, in order: load sampling, display refresh
    // (every second period), link watch (while `wifi` is off), link beep,
    // power-supply inputs, model 294's link-loss rule. The caller stores
    // its new reference tick afterwards.
    void periodicDuties();

    // What the duties call outside themselves; a test puts its own in.
    void (*resetLoad)() = defaultResetLoad;
    void (*sampleLoad)() = defaultSampleLoad;
    void (*beep)() = defaultBeep;

    // State, main thread only.
    int64_t lastStatusTick = 0;
    bool statusStarted = false;
    int lastDeltaLoad = -1;
    int loadCountdown = 0;
    int displayPasses = 0;
    int lastLinkState = -1;  // set by the first link watch: 17 on 278, 295, else 16
    int lastInputs = 0;      // power-supply input bits 0 and 1 seen last
    int64_t linkLostAt = 0;  // when the link went (models that power off then); 0 = link present

    // More than this many ticks after the last status line the next one.
    static constexpr int64_t kStatusTicks = 3000;
    // More than this many ticks without a link power model 294 off.
    static constexpr int64_t kLinkLossPowerOffTicks = 78000;

private:
    static void defaultResetLoad();
    static void defaultSampleLoad();
    static void defaultBeep();
    void loadSampling();
    void linkWatch(int64_t now, int state);
    void powerInputs();
};

// The end's freeing of what the tasks share: destroys Task::tasks_mutex,
// clears the parameter table and the environment, but only when every task
// has ended (Task::tasksAlive is 0). A task that outlived the stop limit
// may still lock the table, read a parameter or convert a local time (TZ),
// so then all three stay. True when they were freed.
bool releaseSharedState(PTable& table);

// Ends the process with code. Once every task has ended, as a return from
// main would (the libraries' exit handlers and the static destructors run).
// With a task still running (it outlived the stop limit) the standard
// output is flushed and the process ends at once: those clean-ups would
// pull library and object state from under the running task (a key
// generation inside OpenSSL, for one), and the fault would end the process
// with the crash handler's status instead of code.
[[noreturn]] void endProcess(int code);
