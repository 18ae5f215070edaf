// The device's identity below the enterprise root, its reset object, and
// prtGeneralReset of the Printer MIB.
#include "agent.h"
#include "applog.h"
#include "build_settings.h"
#include "community_writes.h"
#include "paramdefs.h"
#include "product.h"
#include "ptable.h"
#include "shutdown.h"
#include "version.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/agent/util_funcs/header_generic.h>
#include <net-snmp/agent/util_funcs/header_simple_table.h>

#include <cstdio>
#include <cstring>

// The root below which every row of g_system answers; its 7 entries are the length given to
// register_mib.
const unsigned long kVyrRoot[7] = {1, 3, 6, 1, 4, 1, APPLIANCE_SNMP_ENTERPRISE};
// The cast of kVyrRoot to oid* in init_vyr_mib depends on this.
static_assert(sizeof(oid) == sizeof(unsigned long), "object identifiers are unsigned long");

namespace {
// The magic numbers var_vyrSystem switches on. They are not positions in the tree: kSerial, for
// example, answers at suffix 2.1.9.
enum : u_char {
    kName = 2,
    kMac = 3,
    kSerial = 4,
    kModel = 5,
    kZero6 = 6,
    kZero7 = 7,
    kZero8 = 8,
    kFirmware = 9,
    kYear = 10,
    kMonth = 11,
    kPorts = 12,
    kHwMajor = 13,
    kHwMinor = 14,
    kSwVersion = 15,
    kSwRelease = 16,
    kSwSub = 17,
    kZero18 = 18,
    kReset = 19,
    kDescr = 20,
};

// The only values of the reset object that act; write_vyrReset accepts any other integer and does
// nothing with it.
enum : long { kFactoryReset = 9, kRestart = 10 };

u_char* var_vyrSystem(struct variable* vp, oid* name, size_t* length, int exact, size_t* varLen,
                      WriteMethod** writeMethod);
u_char* var_vyrPrtCompat(struct variable* vp, oid* name, size_t* length, int exact, size_t* varLen,
                         WriteMethod** writeMethod);

// Each row gives magic, type, access, handler and the suffix below kVyrRoot. kDescr answers at
// kVyrRoot.1.1 and kPorts at kVyrRoot.2.2.1. The rows are listed in ascending suffix order, and
// only kReset is read-write.
struct variable3 g_system[] = {
    {kDescr, ASN_OCTET_STR, NETSNMP_OLDAPI_RONLY, var_vyrSystem, 2, {1, 1}},
    {kName, ASN_OCTET_STR, NETSNMP_OLDAPI_RONLY, var_vyrSystem, 3, {2, 1, 2}},
    {kMac, ASN_OCTET_STR, NETSNMP_OLDAPI_RONLY, var_vyrSystem, 3, {2, 1, 3}},
    {kModel, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_vyrSystem, 3, {2, 1, 4}},
    {kZero8, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_vyrSystem, 3, {2, 1, 5}},
    {kFirmware, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_vyrSystem, 3, {2, 1, 6}},
    {kZero6, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_vyrSystem, 3, {2, 1, 7}},
    {kZero7, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_vyrSystem, 3, {2, 1, 8}},
    {kSerial, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_vyrSystem, 3, {2, 1, 9}},
    {kYear, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_vyrSystem, 3, {2, 1, 10}},
    {kMonth, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_vyrSystem, 3, {2, 1, 11}},
    {kSwVersion, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_vyrSystem, 3, {2, 1, 12}},
    {kSwRelease, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_vyrSystem, 3, {2, 1, 13}},
    {kSwSub, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_vyrSystem, 3, {2, 1, 14}},
    {kHwMajor, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_vyrSystem, 3, {2, 1, 16}},
    {kHwMinor, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_vyrSystem, 3, {2, 1, 17}},
    {kZero18, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_vyrSystem, 3, {2, 1, 33}},
    {kPorts, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_vyrSystem, 3, {2, 2, 1}},
    {kReset, ASN_INTEGER, NETSNMP_OLDAPI_RWRITE, var_vyrSystem, 3, {2, 8, 1}},
};

// One column at 43.5.1.1.3 below the Printer MIB, served by var_vyrPrtCompat.
struct variable4 g_prtCompat[] = {
    {1, ASN_INTEGER, NETSNMP_OLDAPI_RWRITE, var_vyrPrtCompat, 4, {5, 1, 1, 3}},
};
// Seven sub-identifiers, matching the 7 passed to register_mib for this table.
const oid kPrinterMib[] = {1, 3, 6, 1, 2, 1, 43};

// Built on the first read of kDescr and reused after that; g_descrDone records that it was built.
char g_descr[128];
bool g_descrDone = false;
// Every integer answer is returned through a pointer to this one buffer, so each call overwrites
// the previous answer.
long g_int;

// The restart: the orderly stop of every task, one second later, so that
// the response goes out first.
void snmpReboot()
{
    requestShutdown(1);
}

// 9 resets to factory defaults and restarts, 10 restarts; other integers
// are accepted and do nothing. The reset takes SNMPv3 with
// authentication: over a community (one word, the same on every unit
// until changed) it would hand the box to any host on the LAN, as the
// factory settings have no login. The act waits for COMMIT, so that a
// later varbind that fails can still undo the request.
int write_vyrReset(int action, u_char* value, u_char type, size_t length, u_char*, oid*, size_t)
{
    // RESERVE1 checks the type, the size and, for a factory reset, the request's authentication.
    // The other phases before COMMIT, and UNDO and FREE, do nothing, so there is no state to roll
    // back.
    if (action == RESERVE1) {
        if (type != ASN_INTEGER)
            return SNMP_ERR_WRONGTYPE;
        // The library stores an INTEGER as a native long, so any other length is refused (8 bytes
        // on a 64-bit build).
        if (length != sizeof(long))
            return SNMP_ERR_WRONGLENGTH;
        long v = 0;
        // Copied rather than read through a cast, so the alignment of value does not matter.
        std::memcpy(&v, value, sizeof v);
        const netsnmp_agent_session* asp = netsnmp_get_current_agent_session();
        // Only the factory reset is checked; a restart (10) over a community passes.
        if (v == kFactoryReset && !authenticatedRequest(asp)) {
            logCommunityRefusal("the factory reset", asp);
            // The manager gets notWritable for the object, and the parameters stay as they were.
            return SNMP_ERR_NOTWRITABLE;
        }
        return SNMP_ERR_NOERROR;
    }
    if (action != COMMIT)
        return SNMP_ERR_NOERROR;
    long v = 0;
    std::memcpy(&v, value, sizeof v);
    // COMMIT reads the value again from the same varbind and acts on it only now.
    if (v == kFactoryReset) {
        // The parameters are reset before the shutdown is requested, so the restart comes up with
        // the defaults.
        paramTable().reset();
        snmpReboot();
    } else if (v == kRestart) {
        snmpReboot();
    }
    return SNMP_ERR_NOERROR;
}

u_char* var_vyrSystem(struct variable* vp, oid* name, size_t* length, int exact, size_t* varLen,
                      WriteMethod** writeMethod)
{
    // Only the object's own instance gets a value, or a write method.
    if (header_generic(vp, name, length, exact, varLen, writeMethod) == MATCH_FAILED)
        return nullptr;
    *varLen = sizeof g_int;
    const uint32_t sv = NqzpSystemParams::sys_version;
    const ProductParams& p = product_params;
    switch (vp->magic) {
    case kDescr:
        if (!g_descrDone) {
            // A long product name is cut to the buffer.
            int n = std::snprintf(g_descr, sizeof g_descr, "VYR %s; version %d.%d.%d", p.product_name,
                                  int(sv >> 24), int((sv >> 16) & 0xff), int(sv & 0xffff));
            // If snprintf fails (n < 0), the flag stays false and the next read tries again.
            g_descrDone = n >= 0;
        }
        *varLen = std::strlen(g_descr);
        return reinterpret_cast<u_char*>(g_descr);
    case kName:
        *varLen = strnlen(p.default_name, sizeof p.default_name);
        return reinterpret_cast<u_char*>(const_cast<char*>(p.default_name));
    case kMac:
        *varLen = 6;
        return const_cast<u_char*>(p.ethaddr0);
    case kModel: g_int = long(p.hw_project); break;
    case kFirmware: g_int = long(NqzpSystemParams::linux_version); break;
    case kSerial: g_int = long(p.serial_no); break;
    case kYear: g_int = long(p.year); break;
    case kMonth: g_int = long(p.month); break;
    // sys_version holds the major number in its top byte, the release in the next byte and the
    // sub-version in its low 16 bits. For example, 0x01020003 reads as 1, 2 and 3.
    case kSwVersion: g_int = long(sv >> 24); break;
    case kSwRelease: g_int = long((sv >> 16) & 0xff); break;
    case kSwSub: g_int = long(sv & 0xffff); break;
    case kHwMajor: g_int = long(p.hw_major); break;
    case kHwMinor: g_int = long(p.hw_minor); break;
    // The number of characters in device_types, bounded by the array size.
    case kPorts: g_int = long(strnlen(p.device_types, sizeof p.device_types)); break;
    case kZero6:
    case kZero7:
    case kZero8:
    case kZero18: g_int = 0; break;
    case kReset:
        *writeMethod = write_vyrReset;
        g_int = 0;
        break;
    // A magic number outside the switch gives no value.
    default: return nullptr;
    }
    return reinterpret_cast<u_char*>(&g_int);
}

// prtGeneralReset.1: notResetting (3), read-only.
u_char* var_vyrPrtCompat(struct variable* vp, oid* name, size_t* length, int exact, size_t* varLen,
                         WriteMethod** writeMethod)
{
    // With a maximum of 1, header_simple_table accepts only instance .1 of the column.
    if (header_simple_table(vp, name, length, exact, varLen, writeMethod, 1) == MATCH_FAILED)
        return nullptr;
    g_int = 3;
    *varLen = sizeof g_int;
    return reinterpret_cast<u_char*>(&g_int);
}
}  // namespace

const struct variable3* vyrSystemObjects(size_t* count)
{
    *count = sizeof g_system / sizeof g_system[0];
    return g_system;
}

void init_vyr_mib()
{
    // The old API takes the array as struct variable*, with the real row size passed beside it, so
    // variable3 rows walk correctly.
    register_mib("VYR-System", reinterpret_cast<struct variable*>(g_system), sizeof(struct variable3),
                 sizeof g_system / sizeof g_system[0], const_cast<oid*>(kVyrRoot), 7);
    // Registered the same way with variable4 rows, below the Printer MIB root.
    register_mib("VYR-PrtCompat", reinterpret_cast<struct variable*>(g_prtCompat), sizeof(struct variable4),
                 sizeof g_prtCompat / sizeof g_prtCompat[0], const_cast<oid*>(kPrinterMib), 7);
    LOGF_INFO("snmp", kLogStderr, "init_vyr_mib: VYR-System and VYR-PrtCompat registered");
}
