// The sysfs directory and the uevents of a simulated device, as the kernel
// would show and send them.
#pragma once
#include "sim_device.h"
#include <string>
#include <vector>

// Writes the attribute files of a plugged device under the appliance root.
bool writeSysfs(const SimDevice& d);
void removeSysfs(const SimDevice& d);

// The device's datagrams for "add" (device, then its interfaces) or
// "remove" (interfaces, then the device); seq counts on.
std::vector<std::string> deviceUevents(const SimDevice& d, const char* action,
                                       unsigned long* seq);

// The SD card's block device event ("add" or "remove").
std::string sdCardUevent(const char* action, unsigned long* seq);
