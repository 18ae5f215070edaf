// Library: snmp.
// The SNMP agent's record: its start writes the agent's configuration and
// starts the agent task when `snmpv1` or `snmpv3` is on; its reload has a
// running agent write its configuration again and re-read it (in the
// agent's thread).
#pragma once
#include "service_record.h"

ServiceRecord& snmpService();

// What the record's last start did (nothing before the first).
struct SnmpStartResult {
    bool started = false;      // the agent task started
    bool trapTargets = false;  // the configuration it wrote has a trap target
};
SnmpStartResult snmpLastStart();
// The same trap-target flag, for the notification task's start.
bool snmpTrapTargets();
