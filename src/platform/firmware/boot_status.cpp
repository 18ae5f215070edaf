// Boot confirmation: the first listener that is ready says that the
// running system works, and the boot loader learns it from the words.
#include "boot_confirm.h"
#include "flash_device.h"
#include "update.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace {
std::atomic<bool> g_confirmed{false};
}  // namespace

int confirmBoot()
{
    if (g_confirmed.exchange(true))
        return 0;
    std::printf("SYSTEM_BOOT_OK\n");

    int fd = openFlashDevice(kBootDevice, O_RDWR | O_DSYNC);
    if (fd < 0)
        return -1;
    uint32_t w0 = 0;
    if (!readBootWord(fd, &w0)) {
        close(fd);
        return -1;
    }
    if (w0 == BS_FAIL) {
        if (!writeBootWord(fd, BS_OK)) {
            close(fd);
            return -1;
        }
        std::printf("%s BS_FAIL->BS_OK\n", kBootDevice);
    } else if (w0 == BS_ERASED || w0 == BS_UPDATE) {
        std::printf("ERROR: BOOT STATUS OF %s = %x not as EXPECTED\n", kBootDevice, unsigned(w0));
    }
    close(fd);

    fd = openFlashDevice(kImageDevice, O_RDWR | O_DSYNC);
    if (fd < 0)
        return -1;
    uint32_t w1 = 0;
    if (!readBootWord(fd, &w1)) {
        close(fd);
        return -1;
    }
    // The other system booted well before: keep it as the backup.
    if (w1 == BS_OK && w0 != BS_BACKUP) {
        if (!writeBootWord(fd, BS_BACKUP)) {
            close(fd);
            return -1;
        }
        std::printf("%s BS_OK->BS_BACKUP\n", kImageDevice);
    }
    close(fd);
    return 0;
}
