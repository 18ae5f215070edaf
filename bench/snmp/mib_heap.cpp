// Heap taken by the parameter MIB's registration (965 rows of the old
// variable-table interface), and by the MIB files the agent leaves unread.
//
//   APPLIANCE_ROOT=<root with proc/product_params> snmp_mib_heap
#include "agent.h"
#include "paramdefs.h"
#include "param_mib.h"
#include "product.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <malloc.h>

#include <cstdio>

int main()
{
    readProductParams();
    loadParameters();
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 0);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    init_agent("snmpd");
    size_t rows = 0;
    paramMibRows(&rows);
    size_t before = mallinfo2().uordblks;
    init_vyrAutoMib();
    size_t after = mallinfo2().uordblks;
    std::printf("parameter MIB registration: %zu bytes for %zu rows, %.0f bytes per row\n", after - before, rows,
                double(after - before) / double(rows));
    // What reading the library's default MIB files would add.
    before = mallinfo2().uordblks;
    netsnmp_init_mib();
    after = mallinfo2().uordblks;
    std::printf("default MIB files (not read by the agent): %zu bytes\n", after - before);
    return 0;
}
