// One simulated bus: its worker thread plays the host controller, so
// completions arrive asynchronously, as from the kernel. It never calls into
// the caller of the files.
#pragma once
#include "sim_device.h"
#include "sim_timing.h"
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class SimBus {
public:
    explicit SimBus(int number);  // names the worker thread "simbus<number>"
    ~SimBus();
    void add(const std::shared_ptr<SimDevice>& d);
    void remove(const SimDevice* d);
    // Something changed: look at the devices again. Takes the bus's lock
    // only to wake a sleeping worker; callers may hold their device's lock.
    void kick();
    // Bus time from the next service round on; a round in progress ends
    // first.
    void setThrottle(const SimThrottle& t);

private:
    void run();
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<SimDevice>> devs_;
    bool stop_ = false;
    std::atomic<unsigned long> kicks_{0};  // counted without mu_ by kick()
    std::atomic<bool> sleeping_{false};    // set under mu_ around the worker's wait
    std::mutex roundMu_;   // held by the worker for a service round
    SimBusTiming timing_;  // under roundMu_
    std::thread thread_;
};
