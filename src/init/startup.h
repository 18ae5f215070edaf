// Bringing the appliance up after the crash accounting.
#pragma once
#include <cstdint>

// Starts the board and the services in their order and stores the
// reference tick of the supervision loop's periodic duties. A service that
// could not start is named on the console and in the monitoring log, and
// the closing line "start-up complete: ..." counts the services started
// and names those that did not. When an essential one did not start,
// restartAt gets the tick at which the process is to end (a restart by the
// start scripts), else it stays. False when a stop was requested during
// one of its waits (link, DHCP interface): the process then goes straight
// to its orderly end.
bool startUp(int64_t* reference, int64_t* restartAt);
// The services' stops, the last started first (before the orderly end).
void stopStartedServices();
