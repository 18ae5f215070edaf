// Places in the start-up sequence whose service is not built yet. Each
// says so in one line on the simulated board ("pending: <service>") and
// does nothing else; the work that builds a service replaces its function
// here with the real call and deletes it from this list.
#pragma once

void pendingSupplicant();        // step 13.2: the Wi-Fi / 802.1X supplicant
void pendingWifiEvents();        // step 13.3: the Wi-Fi event task
void pendingNotify(bool traps);  // step 28: the notification task
