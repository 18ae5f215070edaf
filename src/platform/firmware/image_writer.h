// Writes an accepted update file to "/dev/mtdblock1": the erased word,
// the whole file (header and payload, no trailer) behind it, then the
// boot-status word BS_UPDATE. The device is opened with synchronous data
// writes, so the image is on the medium before the word says so.
#pragma once
#include "update.h"
#include <cstddef>

// fd is the update file (rewound here); buf holds chunk bytes. Updates
// Flasher::done after every chunk. On success sets Task::global_return to
// 2 (reboot) and returns 6; any failed step returns 1 and leaves the device
// as far as it was written.
int writeSystemImage(int fd, const UpdateHeader& h, unsigned char* buf, size_t chunk);
