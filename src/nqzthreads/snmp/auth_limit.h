// SNMPv3 authentication guessing, counted per source address
// (guess_delay.h): a request whose digest is wrong (usmStatsWrongDigests)
// or that cannot be decrypted (usmStatsDecryptionErrors) is a failure of
// its source. While a source waits, its requests are read and dropped
// unanswered, whatever their version; the monitoring log gets one line per
// episode and source.
//
// Runs in the agent's thread with the library mutex held (agent.h).
#pragma once
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/large_fd_set.h>

// snmp_read2 for the readable descriptors of set (those below count): one
// descriptor at a time, so that the library's counters tell which
// datagram's source failed.
void snmpReadGuarded(netsnmp_large_fd_set* set, int count);
