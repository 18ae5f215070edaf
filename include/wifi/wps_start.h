// Library: wifi.
// Starting Wi-Fi Protected Setup from the front-panel button (init puts
// it into the GPIO task).
#pragma once

// Creates and starts the WPS task "WpaWps" (WlanWps, wifi.h).
void startWlanWps();
