// Shared set-up of the socket benchmarks: an own network namespace with
// loopback up, a temporary appliance root with test certificates made by
// the openssl CLI, and CPU and memory readings.
#pragma once
#include <string>

namespace bench {
// Enters a fresh network namespace (loopback up); false without rights.
bool ownNamespace();
// A temporary $APPLIANCE_ROOT ("/tmp/<name>-XXXXXX" with etc and tmp made),
// made the process's appliance root; returns it, "" when it failed.
std::string tempRoot(const char* name);
// A temporary $APPLIANCE_ROOT whose etc/certs holds a CA (by its subject
// hash), the device pair and "bench.test" signed by the CA; returns it.
std::string certRoot();
void removeRoot(const std::string& root);
// CPU seconds of the calling thread / of the process.
double threadCpu();
double processCpu();
double wallSeconds();
// Resident set size in KiB.
long rssKiB();
// The peak resident set size in KiB, and its reset to the present size.
long peakKiB();
void resetPeak();
}  // namespace bench
