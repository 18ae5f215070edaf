// The SNMP engine's boot counter across starts (RFC 3414: snmpEngineBoots
// never goes back while the engine id stays). The library keeps it, with
// the engine id it counts for, in its persistent file "snmpd.conf" under
// "/var/lib/snmp", written at the agent's start and end; the agent reads no
// configuration of its own, so only these two lines are taken from there.
#pragma once
#include <string>
#include <vector>

// The lines of a persistent file's text that carry the engine's state,
// "engineBoots N" and "oldEngineID 0x<hex>", in file order, each checked
// and rewritten in its plain form; every other line is left out. A counter
// at or above 2147483646 comes back as 2147483646: the library adds one
// for this start, and 2147483647 is where the counter stays.
std::vector<std::string> engineStateLines(const std::string& text);

// The engine lines of the persistent files in dir, in the order the
// library reads them: its backups "snmpd.0.conf", "snmpd.1.conf"... (left
// by an end during a write), then "snmpd.conf"; the last value counts.
std::vector<std::string> engineStateOfDir(const std::string& dir);

// Hands engineStateOfDir(dir) to the library, which reads the lines with
// its configuration in init_snmp. Call in the agent thread, with the
// library mutex held, before init_snmp.
void rememberEngineState(const std::string& dir);
