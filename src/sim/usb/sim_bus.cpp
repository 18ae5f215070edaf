#include "sim_bus.h"
#include <pthread.h>
#include <algorithm>
#include <cstdio>

namespace {
constexpr std::chrono::microseconds kSpin{50};
}

SimBus::SimBus(int number) : thread_(&SimBus::run, this)
{
    // Named so that measurements of the server can leave the simulated
    // host controller's time out.
    char name[16];
    std::snprintf(name, sizeof name, "simbus%d", number);
    pthread_setname_np(thread_.native_handle(), name);
}

SimBus::~SimBus()
{
    {
        std::lock_guard<std::mutex> lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void SimBus::add(const std::shared_ptr<SimDevice>& d)
{
    {
        std::lock_guard<std::mutex> lk(mu_);
        devs_.push_back(d);
        ++kicks_;
    }
    cv_.notify_all();
}

void SimBus::remove(const SimDevice* d)
{
    std::lock_guard<std::mutex> lk(mu_);
    devs_.erase(std::remove_if(devs_.begin(), devs_.end(),
                               [d](const std::shared_ptr<SimDevice>& p) { return p.get() == d; }),
                devs_.end());
}

void SimBus::kick()
{
    // The worker mostly looks out for kicks without sleeping (a caller that
    // reaps and submits again is back within microseconds): the lock and
    // the notification are only needed when it has gone to sleep. Both
    // sides use sequentially consistent order: either the worker sees the
    // new count before it sleeps, or this sees it asleep.
    kicks_.fetch_add(1);
    if (!sleeping_.load())
        return;
    {
        std::lock_guard<std::mutex> lk(mu_);
    }
    cv_.notify_all();
}

void SimBus::setThrottle(const SimThrottle& t)
{
    {
        std::lock_guard<std::mutex> rl(roundMu_);
        timing_.configure(t, SimClock::now());
    }
    kick();
}

void SimBus::run()
{
    std::unique_lock<std::mutex> lk(mu_);
    size_t first = 0;
    while (!stop_) {
        unsigned long seen = kicks_;
        std::vector<std::shared_ptr<SimDevice>> devs = devs_;
        lk.unlock();
        SimClock::time_point next = SimClock::time_point::max();
        std::unique_lock<std::mutex> rl(roundMu_);
        // Devices take turns at the head of the round: a shared bucket is
        // not drained by the same device every microframe.
        for (size_t k = 0; k < devs.size(); ++k) {
            const std::shared_ptr<SimDevice>& d = devs[(first + k) % devs.size()];
            std::lock_guard<std::mutex> dl(d->mu);
            next = std::min(next, d->service(SimClock::now(), timing_));
        }
        ++first;
        rl.unlock();
        devs.clear();
        lk.lock();
        if (stop_ || kicks_ != seen)
            continue;
        // A caller that reaps and submits again usually does so within
        // microseconds: looking out for it a little while saves the wake-up
        // of a sleeping thread on every URB.
        lk.unlock();
        for (auto spinEnd = SimClock::now() + kSpin;
             kicks_.load() == seen && SimClock::now() < std::min(spinEnd, next);)
            std::this_thread::yield();
        lk.lock();
        if (stop_ || kicks_ != seen)
            continue;
        sleeping_.store(true);
        if (next == SimClock::time_point::max())
            cv_.wait(lk, [&] { return stop_ || kicks_ != seen; });
        else
            cv_.wait_until(lk, next, [&] { return stop_ || kicks_ != seen; });
        sleeping_.store(false);
    }
}
