// Inside the SNMP agent library: the task, its loop and the MIB modules.
// Everything here runs in the "NET-SNMPD" task's thread, with the library
// mutex held (agent_lock.h), unless a comment says otherwise.
#pragma once
#include "task.h"

#include <cstddef>

// The agent task: its thread runs the whole agent.
class SnmpD : public Task {
public:
    SnmpD();
    void run() override;
    // PM_RELOAD (its record's reload, the restart hour) rewrites the
    // configuration file; returns the flags unchanged.
    unsigned msgHdlr(PipeMsg* msg) override;
};

// Runs the agent from the configuration file until it is stopped, then
// ends the calling task; never returns.
[[noreturn]] void snmpd_main(const char* path);
// The agent's select loop: 0 after a stop, -1 after a select failure.
int snmpd_receive();
// Ends the calling task in place of the program's exit.
[[noreturn]] void snmpdTaskFinish();
// Read end of the calling task's message pipe, or -1 outside a task.
int snmpdTaskMsgFd();
// Hands {0, flags, 0, 0} to the calling task's msgHdlr.
void snmpdTaskMsgHdlr(unsigned flags);

// The maker's MIB modules.
void init_vyrAutoMib();
void init_vyr_mib();
// The objects init_vyr_mib registers below the enterprise root, their
// names relative to it.
struct variable3;
const struct variable3* vyrSystemObjects(size_t* count);
// The enterprise root 1.3.6.1.4.1.N and its length.
extern const unsigned long kVyrRoot[7];
