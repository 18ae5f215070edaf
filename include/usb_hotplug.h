// Library: usbsrv.
// Starting the USB hot-plug watcher (the USB server task does it).
#pragma once

// Prepares the usbfs directory and starts the watcher task: its id, or -1.
int startUsbHotplug();
