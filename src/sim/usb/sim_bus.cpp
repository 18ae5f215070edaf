#include "sim_bus.h"
#include <algorithm>

SimBus::SimBus(int number) : number_(number), thread_(&SimBus::run, this) {}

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
    {
        std::lock_guard<std::mutex> lk(mu_);
        ++kicks_;
    }
    cv_.notify_all();
}

void SimBus::run()
{
    std::unique_lock<std::mutex> lk(mu_);
    while (!stop_) {
        unsigned long seen = kicks_;
        std::vector<std::shared_ptr<SimDevice>> devs = devs_;
        lk.unlock();
        SimClock::time_point next = SimClock::time_point::max();
        for (const std::shared_ptr<SimDevice>& d : devs) {
            std::lock_guard<std::mutex> dl(d->mu);
            next = std::min(next, d->service(SimClock::now()));
        }
        devs.clear();
        lk.lock();
        if (stop_ || kicks_ != seen)
            continue;
        if (next == SimClock::time_point::max())
            cv_.wait(lk, [&] { return stop_ || kicks_ != seen; });
        else
            cv_.wait_until(lk, next, [&] { return stop_ || kicks_ != seen; });
    }
}
