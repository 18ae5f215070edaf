// The library mutex, the "agent up" flag and the way in for other threads.
#include "agent_lock.h"
#include "snmp_agent.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <chrono>

// Holds the one library mutex and the flag that the agent thread sets after the agent has started
// and clears before shutting it down, both while holding the mutex. Other threads take the mutex
// through SnmpLibraryLock, either blocking or with a timeout. They call into the library only when
// the lock reports ok().
std::atomic<bool> g_snmpAgentUp{false};

LibraryMutex& snmpLibraryMutex()
{
    static LibraryMutex m;
    return m;
}

bool snmpAgentUp() { return g_snmpAgentUp.load(); }

SnmpLibraryLock::SnmpLibraryLock(int timeoutMs)
{
    if (timeoutMs < 0) {
        snmpLibraryMutex().lock();
        held_ = true;
    } else {
        // A non-negative timeout waits at most that long, and 0 gives a single try. A mutex that
        // is not taken leaves held_ false, so the destructor does not unlock it.
        held_ = snmpLibraryMutex().try_lock_for(std::chrono::milliseconds(timeoutMs));
    }
    // The flag is read only with the mutex held, so the agent cannot start or stop between this
    // check and the caller's use of the library.
    up_ = held_ && g_snmpAgentUp.load();
}

SnmpLibraryLock::~SnmpLibraryLock()
{
    if (held_)
        snmpLibraryMutex().unlock();
}

bool snmpSendTrap(int generic, int specific, int timeoutMs)
{
    SnmpLibraryLock lock(timeoutMs);
    if (!lock.ok())
        return false;
    send_easy_trap(generic, specific);
    return true;
}

int snmpEngineId(uint8_t* out, int size, int timeoutMs)
{
    if (!out || size <= 0)
        return 0;
    SnmpLibraryLock lock(timeoutMs);
    if (!lock.ok())
        return 0;
    const int n = int(snmpv3_get_engineID(out, size_t(size)));
    // A zero or negative length from the library becomes 0, the same value as every other failure.
    return n > 0 ? n : 0;
}
