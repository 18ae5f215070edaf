// Boot confirmation: the first listener that is ready says that the
// running system works, and the boot loader learns it from the words.
#include "applog.h"
#include "boot_confirm.h"
#include "flash_device.h"
#include "update.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {
std::atomic<bool> g_confirmed{false};
// The start-up's hold, and whether a listener asked while it lasted.
std::mutex g_holdLock;
bool g_held = false;
bool g_asked = false;
}  // namespace

void holdBootConfirm()
{
    std::lock_guard<std::mutex> lock(g_holdLock);
    g_held = true;
}

void releaseBootConfirm()
{
    bool asked = false;
    {
        std::lock_guard<std::mutex> lock(g_holdLock);
        g_held = false;
        asked = g_asked;
        g_asked = false;
    }
    if (asked)
        confirmBoot();
}

int confirmBoot()
{
    {
        std::lock_guard<std::mutex> lock(g_holdLock);
        if (g_held) {
            g_asked = true;
            return 0;
        }
    }
    if (g_confirmed.exchange(true))
        return 0;
    LOGF_INFO("firmware", kLogConsole | kLogUnlimited, "SYSTEM_BOOT_OK");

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
        LOGF_INFO("firmware", kLogConsole | kLogUnlimited, "%s BS_FAIL->BS_OK", kBootDevice);
    } else if (w0 == BS_ERASED || w0 == BS_UPDATE) {
        LOGF_ERROR("firmware", kLogConsole | kLogUnlimited,
                   "ERROR: BOOT STATUS OF %s = %x not as EXPECTED", kBootDevice, unsigned(w0));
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
        LOGF_INFO("firmware", kLogConsole | kLogUnlimited, "%s BS_OK->BS_BACKUP", kImageDevice);
    }
    close(fd);
    return 0;
}
