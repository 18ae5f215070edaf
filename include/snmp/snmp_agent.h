// Library: snmp.
//
// The SNMP agent task "NET-SNMPD": net-snmp's agent library runs inside the
// task's thread, configured only by the generated "/var/snmpd.conf".
//
// Locking: the agent library is not thread-safe. One process-wide mutex
// guards it; the agent thread holds it whenever it is inside the library
// (everything but its select wait). Other threads enter the library only
// through SnmpLibraryLock, and only while the agent is up. Lock order: the
// library mutex comes before the notification ring lock; never wait for it
// while holding the ring lock.
#pragma once
#include <atomic>
#include <cstdint>

#include "service_ports.h"

class PTable;

// The agent's UDP port is `_snmpp` of service_ports.h.
// The task name other tasks address the agent by: "NET-SNMPD".
extern const char* const TASK_SNMPD;
// Per trap target: 0 when configured (the notification task then counts
// the traps sent there), -1 when not.
extern std::atomic<int> TrapsOut[2];

// Writes "/var/snmpd.conf" from the parameters (mode 0600). Sets
// *trapsConfigured to 1 when a trap target is configured (never clears
// it) and fills TrapsOut. 1 when written; 0 when the file could not be
// opened or written, and then the flag and TrapsOut keep their values.
int writeSnmpdConf(uint8_t* trapsConfigured);
// The same from the given table to the given (already resolved) path.
int writeSnmpdConf(uint8_t* trapsConfigured, PTable& table, const char* path);

// The start-up step of the agent: builds the task, writes the file (with
// *trapsConfigured cleared first), makes the task's pipe blocking and
// starts it. Does nothing and returns false when neither snmpv1 nor snmpv3
// is on, or when the task cannot start.
bool startSnmpAgent(uint8_t* trapsConfigured);

// True between the master agent's start and the beginning of its shutdown.
bool snmpAgentUp();

// The notification task's way into the library (trap_sender.h): every
// call under SnmpLibraryLock; its counts go to TrapsOut.
class TrapSender;
TrapSender* snmpTrapSender();

// The library mutex for a thread other than the agent's. ok() is true when
// the mutex is held and the agent is up; only then may the caller use the
// library, and only until the guard ends.
class SnmpLibraryLock {
public:
    // timeoutMs < 0 waits as long as it takes.
    explicit SnmpLibraryLock(int timeoutMs = -1);
    ~SnmpLibraryLock();
    SnmpLibraryLock(const SnmpLibraryLock&) = delete;
    SnmpLibraryLock& operator=(const SnmpLibraryLock&) = delete;
    bool ok() const { return held_ && up_; }

private:
    bool held_ = false;
    bool up_ = false;
};

// Sends a trap to every configured target through the library (generic
// trap number and, for enterprise-specific traps, the specific number).
// False when the agent is down or the lock was not had within timeoutMs.
bool snmpSendTrap(int generic, int specific, int timeoutMs = -1);

// The agent's SNMP engine id, copied into out (at most size bytes) under
// the library lock: its length, or 0 while the agent is down or the lock
// was not had within timeoutMs.
int snmpEngineId(uint8_t* out, int size, int timeoutMs = 500);
