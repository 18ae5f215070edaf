// The agent library's process-wide mutex and the "agent up" flag.
//
// The agent thread holds the mutex whenever it is inside the library, that
// is always but during its select wait; the guard object releases it also
// when the thread ends by unwinding. Other threads use SnmpLibraryLock
// (snmp_agent.h), which also checks the flag.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

// A mutex with a timed take, made of a plain mutex and a condition: the
// thread checker follows both, while it misses the timed take of
// std::timed_mutex and then reports every later use as a race.
class LibraryMutex {
public:
    void lock()
    {
        std::unique_lock<std::mutex> l(m_);
        free_.wait(l, [this] { return !held_; });
        held_ = true;
    }
    bool try_lock_for(std::chrono::milliseconds wait)
    {
        std::unique_lock<std::mutex> l(m_);
        if (!free_.wait_for(l, wait, [this] { return !held_; }))
            return false;
        held_ = true;
        return true;
    }
    void unlock()
    {
        {
            std::lock_guard<std::mutex> l(m_);
            held_ = false;
        }
        free_.notify_one();
    }

private:
    std::mutex m_;
    std::condition_variable free_;
    bool held_ = false;
};

LibraryMutex& snmpLibraryMutex();
extern std::atomic<bool> g_snmpAgentUp;

// Holds the library mutex for the agent thread; release() and acquire()
// bracket the select wait.
class AgentLibraryGuard {
public:
    AgentLibraryGuard() : lock_(snmpLibraryMutex()) {}
    void release() { lock_.unlock(); }
    void acquire() { lock_.lock(); }

private:
    std::unique_lock<LibraryMutex> lock_;
};
