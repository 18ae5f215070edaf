// The agent library's process-wide mutex and the "agent up" flag.
//
// The agent thread holds the mutex whenever it is inside the library, that
// is always but during its select wait; the guard object releases it also
// when the thread ends by unwinding. Other threads use SnmpLibraryLock
// (snmp_agent.h), which also checks the flag.
#pragma once
#include <atomic>
#include <mutex>

std::timed_mutex& snmpLibraryMutex();
extern std::atomic<bool> g_snmpAgentUp;

// Holds the library mutex for the agent thread; release() and acquire()
// bracket the select wait.
class AgentLibraryGuard {
public:
    AgentLibraryGuard() : lock_(snmpLibraryMutex()) {}
    void release() { lock_.unlock(); }
    void acquire() { lock_.lock(); }

private:
    std::unique_lock<std::timed_mutex> lock_;
};
