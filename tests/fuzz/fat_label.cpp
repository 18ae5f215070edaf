// A card's boot sector and root directory through the label writer: the
// input is the device image; the writer runs on an in-memory copy of it.
// fuzz-libs: sdcard
// fuzz-include: src/platform/sdcard
#include "fatlabel.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fd = memfd_create("card", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (write(fd, data, size) == ssize_t(size)) {
        std::string dev = "/proc/self/fd/" + std::to_string(fd);
        fatLabel(dev.c_str(), "DS20_SD");
    }
    close(fd);
    return 0;
}
