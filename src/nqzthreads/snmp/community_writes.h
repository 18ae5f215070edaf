// What a SET over SNMPv1 or SNMPv2c may write. Their community travels in
// clear and is the same on every unit until changed, so it writes no
// secret (passwords, pass phrases, communities, keys: flag PF_SECRET or
// PF_HASHED) and no setting that decides who may get in (the community's
// read-only switch, the access filter, the USB ports' access control).
// Those take SNMPv3 with authentication; every other object stays
// writable over a read-write community.
//
// Runs in the agent's thread; the parameter table's references are fixed
// after start-up, so nothing here locks.
#pragma once
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <string>

class Param;
class PTable;

// Whether a community may write p (true for everything but the secrets and
// the access settings of the table t).
bool communityMayWrite(PTable& t, const Param* p);

// Whether the request came over SNMPv3 with authentication (USM, level
// authNoPriv or authPriv).
bool authenticatedRequest(const netsnmp_agent_request_info* reqinfo);

// "SNMPv1", "SNMPv2c" or "SNMPv3" for the request's version, and its
// sender as the library writes it ("UDP: [198.18.0.1]:40000->...").
const char* requestVersionText(const netsnmp_agent_request_info* reqinfo);
std::string requestSender(const netsnmp_agent_request_info* reqinfo);
