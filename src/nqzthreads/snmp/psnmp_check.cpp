// The parameter store speaks the SET contract in plain numbers, so that it
// does not depend on the agent library: they must be the library's own.
#include "param.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

static_assert(psnmp::kReserve1 == RESERVE1 && psnmp::kReserve2 == RESERVE2 && psnmp::kAction == ACTION &&
                  psnmp::kCommit == COMMIT && psnmp::kFree == FREE && psnmp::kUndo == UNDO,
              "SET phases");
static_assert(psnmp::kNoSuchName == SNMP_ERR_NOSUCHNAME && psnmp::kNoAccess == SNMP_ERR_NOACCESS &&
                  psnmp::kWrongType == SNMP_ERR_WRONGTYPE && psnmp::kWrongLength == SNMP_ERR_WRONGLENGTH &&
                  psnmp::kWrongValue == SNMP_ERR_WRONGVALUE,
              "error statuses");
static_assert(psnmp::kInteger == ASN_INTEGER && psnmp::kOctetStr == ASN_OCTET_STR &&
                  psnmp::kIpAddress == ASN_IPADDRESS && psnmp::kGauge32 == ASN_GAUGE,
              "value types");
