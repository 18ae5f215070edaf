// Bringing the appliance up after the crash accounting.
#pragma once
#include <cstdint>

// Starts the board and the services in their order and stores the
// reference tick of the supervision loop's periodic duties. False when a
// stop was requested during one of its waits (link, DHCP interface): the
// process then goes straight to its orderly end.
bool startUp(int64_t* reference);
// The services' stops, the last started first (before the orderly end).
void stopStartedServices();
