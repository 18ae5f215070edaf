// The read pass of an update file: header, checksum and, with a key
// installed, the signature trailer.
#pragma once
#include "update.h"
#include <cstddef>

// Reads the file from its current position (the caller rewinds it):
// 0 good, 7 (kUpdErrFile) short header, wrong magic, short payload or wrong
// checksum, 8 (kUpdErrSignature) the signature is missing, malformed or
// wrong, or the key file does not load. buf holds chunk bytes.
int verifyUpdateFile(int fd, UpdateHeader* h, unsigned char* buf, size_t chunk, const char* keyFile);
