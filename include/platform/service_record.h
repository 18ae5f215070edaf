// Library: platform.
// The life of one service in the appliance: its start in the start-up's
// order, its part of a configuration reload, its daily duty and its stop at
// the orderly end. Each service library hands out its record from one
// function (`usbsrvService()`, ...); init lists the records in the start-up
// order and runs them, a test harness runs the few it needs. What a service
// needs from outside its library (another service's function, the board's)
// is a further field of its own record, filled by init before the list runs.
//
// Threads: the start and stop run in the main thread (the start-up, the
// orderly end); reload and periodic in the reload watcher's task;
// beforeStop in the shutdown task's. A record is filled before its list
// runs; afterwards only its start state is written, by the main thread.
#pragma once
#include <atomic>
#include <vector>

// How far the start-up got with a record; written by the main thread,
// read by the reload watcher's (a copy takes the value).
class ServiceState {
public:
    enum Value { kNotRun, kStarted, kNotStarted };
    ServiceState() = default;
    ServiceState(const ServiceState& o) : value_(o.get()) {}
    ServiceState& operator=(const ServiceState& o)
    {
        value_.store(o.get());
        return *this;
    }
    Value get() const { return value_.load(); }
    void set(Value v) { value_.store(v); }

private:
    std::atomic<Value> value_{kNotRun};
};

struct ServiceRecord {
    // For logs and tests.
    const char* name = "";
    // Starts the service's tasks. False when a task it had to start could
    // not start (the service is then not running), or when a stop was
    // requested during a wait of the start (`shutDowns` is then above 0: the
    // start-up goes straight to the end). A service its settings leave off
    // starts nothing and answers true.
    bool (*start)() = nullptr;
    // The service's part of a configuration reload (after the resolver),
    // once per reload however many reload messages came together. Work
    // that belongs in the service's own task is posted to it (PM_RELOAD).
    void (*reload)() = nullptr;
    // The daily duty of the models that have one (each pass of the reload
    // watcher that is no reload).
    void (*periodic)() = nullptr;
    // What is left to do after its tasks ended (they end on the shutdown
    // task's pmFIN like every task).
    void (*stop)() = nullptr;
    // What must happen while every task still runs, before the shutdown
    // task tells them to stop (runs in that task's thread).
    void (*beforeStop)() = nullptr;
    // Whether its start ran and answered true (kept by startService and
    // stopServices: a stop makes it kNotRun again).
    ServiceState state;
};

// A record of type R (ServiceRecord, or a service's own record built on
// it) with its name and functions; the other fields keep their defaults.
template <class R = ServiceRecord>
R makeServiceRecord(const char* name, bool (*start)(), void (*reload)() = nullptr,
                    void (*periodic)() = nullptr, void (*stop)() = nullptr)
{
    R r;
    r.name = name;
    r.start = start;
    r.reload = reload;
    r.periodic = periodic;
    r.stop = stop;
    return r;
}

using ServiceList = std::vector<ServiceRecord*>;

// The record's start (none: nothing to start); remembers whether it
// started. Its answer.
bool startService(ServiceRecord& record);
// Each record's start in the list's order; false as soon as one returns
// false (the later ones are not started).
bool startServices(const ServiceList& list);
// Each record's reload, in the list's order. A record with a start that the
// start-up has not reached yet is left out (its service reads the settings
// when it starts); one whose start failed is not.
void reloadServices(const ServiceList& list);
// Each record's daily duty, the last started first: a duty may use what a
// service started before it has set up. Left out as reloadServices does.
void periodicServices(const ServiceList& list);
// The stop of each record that started, the last started first; a record
// that did not start (or is already stopped) is left alone.
void stopServices(const ServiceList& list);
// The beforeStop of each record that started, in start order: what such a
// step raises (the USB clients' releases) is still reported by a service
// started after it (the notification task's last mails). A record that did
// not start (or is already stopped) is left alone.
void beforeStopServices(const ServiceList& list);
