#include "flash_device.h"
#include "paths.h"
#include "update.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

int openFlashDevice(const char* device, int flags, mode_t mode)
{
    return open(sysPath(device).c_str(), flags | O_CLOEXEC, mode);
}

bool readBootWord(int fd, uint32_t* word)
{
    uint8_t b[4];
    ssize_t n;
    do
        n = pread(fd, b, sizeof b, 0);
    while (n < 0 && errno == EINTR);
    if (n != ssize_t(sizeof b))
        return false;
    *word = readBe32(b);
    return true;
}

bool writeBootWord(int fd, uint32_t word)
{
    uint8_t b[4];
    writeBe32(b, word);
    ssize_t n;
    do
        n = pwrite(fd, b, sizeof b, 0);
    while (n < 0 && errno == EINTR);
    return n == ssize_t(sizeof b);
}
