// Library: platform.
// Appliance file-system paths.
//
// Every absolute path of the appliance ("/etc/params.dat", "/var/alive",
// "/dev/gpio", "/proc/product_params", ...) is reached through sysPath, which
// puts $APPLIANCE_ROOT in front of it: every path, /proc and /sys ones too.
// Unset or empty means "/", so on the box the paths are used as they stand.
// Under /proc and /sys the simulated root holds only what the board provides
// ("/proc/product_params", "/proc/partitions", "/proc/sys/vm", "/sys/block",
// "/sys/module", "/sys/bus/usb", ...); those are appliance paths.
//
// The running kernel's own files are no appliance paths and are opened as
// they stand, without sysPath, also in simulated mode: the process's
// (/proc/self, /proc/<pid>/task), the machine's load (/proc/meminfo,
// /proc/stat, /sys/devices/system/cpu) and the network namespace's
// (/proc/net, /proc/sys/net, /sys/class/net). A reader that takes any path
// (the file and directory views) uses kernelOrRootPath.
#pragma once
#include <string>

// The root prefix without a trailing slash ("" on the box). Read once, on
// first use, so it is safe from static initialisers.
const std::string& applianceRoot();

// $APPLIANCE_ROOT + path, for an absolute appliance path.
std::string sysPath(const char* path);
inline std::string sysPath(const std::string& path) { return sysPath(path.c_str()); }

// The file to read for an absolute path that may name an appliance file or
// a kernel file: sysPath(path), except that a path under /proc or /sys
// that the root does not hold is the running kernel's own (path as it
// stands). Checks the root with lstat at each call.
std::string kernelOrRootPath(const char* path);
inline std::string kernelOrRootPath(const std::string& path) { return kernelOrRootPath(path.c_str()); }

// Tests only: read $APPLIANCE_ROOT again.
void reloadApplianceRoot();
