// The flash devices of the update: "/dev/mtdblock0" holds the boot-status
// word of the running system, "/dev/mtdblock1" the word and the image of
// the other one. Both are opened through the path layer, so under
// $APPLIANCE_ROOT they are plain files driven by the same code.
#pragma once
#include <sys/types.h>
#include <cstddef>
#include <cstdint>

constexpr const char* kBootDevice = "/dev/mtdblock0";
constexpr const char* kImageDevice = "/dev/mtdblock1";
// Copy chunk of the update file's read and write passes.
constexpr size_t kUpdateChunk = 16384;

// Opens a device (appliance path) with O_CLOEXEC added; -1 on failure.
int openFlashDevice(const char* device, int flags, mode_t mode = 0);
// The big-endian boot-status word at offset 0.
bool readBootWord(int fd, uint32_t* word);
bool writeBootWord(int fd, uint32_t word);
