// What a SET over SNMPv1 or SNMPv2c may write. Their community travels in
// clear and is the same on every unit until changed: whatever it can
// write, any host on the LAN can write. So it writes no secret (flag
// PF_SECRET or PF_HASHED: passwords, pass phrases, communities, keys), no
// access setting (flag PF_ACCESS: who gets in and with which rights, the
// protection the box keeps, where secrets and the parameter file go), and
// it does not reset the box to factory settings. Those take SNMPv3 with
// authentication; every other object stays writable over a read-write
// community. The flags are the parameter definitions' own, so a parameter
// added later is covered by its definition.
//
// Runs in the agent's thread; nothing here locks.
#pragma once
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <string>

class Param;

// Whether a community may write p (false for the secrets and the access
// settings).
bool communityMayWrite(const Param* p);

// Whether the request came over SNMPv3 with authentication (USM, level
// authNoPriv or authPriv).
bool authenticatedRequest(const netsnmp_agent_session* asp);

// One "Device access" line in the monitoring log: the write of what (a
// parameter key, or the object's name) over the request's version was
// refused, naming the sender as the library writes it ("UDP:
// [198.18.0.1]:40000->...").
void logCommunityRefusal(const char* what, const netsnmp_agent_session* asp);
