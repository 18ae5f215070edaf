// File helpers of the certificate store.
#pragma once
#include <string>

// Creates a new temporary file next to target (same directory) with
// exactly mode; its descriptor, the path in tmp. -1 on failure.
int certTempFile(const std::string& target, int mode, std::string& tmp);
// True when the files have copies on the SD card:
// SD feature bit, autoSync on and the slot writable.
bool certCardInUse();
// The file-system path of a CA certificate name in "/etc/certs" (or its
// "802.1x" subdirectory).
std::string certCaPath(const char* name, bool eap);
// Whether name is a CA certificate's file name: eight lower-case hex
// digits and ".0".
bool certCaName(const char* name);
// Asks for the WebDAV backup when automatic backup is on.
void certBackupHook();
