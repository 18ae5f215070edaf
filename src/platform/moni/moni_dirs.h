// Directories of the monitoring log.
#pragma once
#include <string>

extern const char* const moniDir;  // "/var/moni/monitor"
extern const char* const sysDir;   // "/var/moni/sys"

// Creates path and its missing parents with mode 0755; true when path is a
// directory afterwards.
bool makeLogDir(const std::string& path);
