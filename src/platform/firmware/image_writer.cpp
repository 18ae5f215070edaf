#include "applog.h"
#include "image_writer.h"
#include "fileutil.h"
#include "flash_device.h"
#include "flasher.h"
#include "task.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

int writeSystemImage(int fd, const UpdateHeader& h, unsigned char* buf, size_t chunk)
{
    // 64-bit sizes: a payload near 4 GiB neither wraps nor turns the
    // percentage negative.
    const uint64_t total = uint64_t(h.payloadLength()) + kUpdateHeaderSize;
    if (lseek(fd, 0, SEEK_SET) != 0)
        return kUpdFailed;
    int dev = openFlashDevice(kImageDevice, O_WRONLY | O_CREAT | O_TRUNC | O_DSYNC, 0644);
    if (dev < 0)
        return kUpdFailed;
    uint8_t erased[4];
    writeBe32(erased, BS_ERASED);
    bool ok = writeAll(dev, erased, sizeof erased);
    for (uint64_t remaining = total; ok && remaining > 0;) {
        const size_t n = size_t(std::min<uint64_t>(remaining, chunk));
        ok = readFull(fd, buf, n) && writeAll(dev, buf, n);
        if (ok) {
            remaining -= n;
            Flasher::done = int(100 - (100 * remaining) / total);
        }
    }
    if (ok) {
        LOGF_INFO("firmware", kLogConsole, "NQZP_TYPE_INITRAMFS written to :%s size:%llu ",
                  kImageDevice, (unsigned long long)total);
        ok = writeBootWord(dev, BS_UPDATE);
    }
    if (ok)
        LOGF_INFO("firmware", kLogConsole, "NQZP_TYPE_INITRAMFS write BootStatus %s = BS_UPDATE ",
                  kImageDevice);
    if (close(dev) != 0)
        ok = false;
    if (!ok)
        return kUpdFailed;
    Task::global_return = kExitReboot;
    return kUpdRestart;
}
