// The SNMP agent's record.
#include "snmp_service.h"
#include "snmp_agent.h"
#include "param_access.h"
#include "task.h"

#include <atomic>

namespace {
std::atomic<bool> g_started{false};
std::atomic<bool> g_trapTargets{false};

bool startAgent()
{
    uint8_t targets = 0;
    g_started = startSnmpAgent(&targets);
    g_trapTargets = targets != 0;
    // Switched off, the agent has nothing to start.
    return g_started || !(paramOn(pk::snmpv1) || paramOn(pk::snmpv3));
}

// A running agent writes its configuration again and re-reads it, in its
// own thread.
void reloadAgent()
{
    Task::postByName(TASK_SNMPD, &pmReload);
}
}  // namespace

ServiceRecord& snmpService()
{
    static ServiceRecord record = makeServiceRecord("SNMP agent", startAgent, reloadAgent);
    return record;
}

SnmpStartResult snmpLastStart()
{
    SnmpStartResult r;
    r.started = g_started;
    r.trapTargets = g_trapTargets;
    return r;
}

bool snmpTrapTargets()
{
    return g_trapTargets;
}
