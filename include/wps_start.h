// Library: platform.
// Starting Wi-Fi Protected Setup from the front-panel button.
#pragma once

// Creates and starts the WPS task "WpaWps".
void startWlanWps();
