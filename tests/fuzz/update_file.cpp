// Fuzz target: an update file as the web upload or a command mail hands it
// over: the acceptance test, the read pass (header, checksum) and the
// compatibility test.
// fuzz-libs: platform
// fuzz-include: src/platform/firmware
#include "flasher.h"
#include "update.h"
#include "update_check.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fd = memfd_create("update", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (write(fd, data, size) != ssize_t(size)) {
        close(fd);
        return 0;
    }
    if (Flasher::precheck(fd) == 0 && lseek(fd, 0, SEEK_SET) == 0) {
        UpdateHeader h;
        static unsigned char buf[16384];
        if (verifyUpdateFile(fd, &h, buf, sizeof buf, kUpdateKeyFile) == 0) {
            char text[256];
            Flasher::checkCompat(h, text, sizeof text);
        }
    }
    close(fd);
    return 0;
}
