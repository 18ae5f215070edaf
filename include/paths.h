// Library: platform.
// Appliance file-system paths.
//
// Every absolute path of the appliance ("/etc/params.dat", "/var/alive",
// "/dev/gpio", "/proc/product_params", ...) is reached through sysPath, which
// puts $APPLIANCE_ROOT in front of it. Unset or empty means "/", so on the
// box the paths are used as they stand. Files that belong to the network
// namespace (/proc/net, /proc/sys/net, /sys/class/net) are not prefixed.
#pragma once
#include <string>

// The root prefix without a trailing slash ("" on the box). Read once, on
// first use, so it is safe from static initialisers.
const std::string& applianceRoot();

// $APPLIANCE_ROOT + path, for an absolute appliance path.
std::string sysPath(const char* path);
inline std::string sysPath(const std::string& path) { return sysPath(path.c_str()); }

// Tests only: read $APPLIANCE_ROOT again.
void reloadApplianceRoot();
