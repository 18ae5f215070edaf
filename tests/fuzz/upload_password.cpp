// A PKCS#12 upload's stored data through the reading of its password (the
// text after the last line feed, at most 63 characters), as the import
// page reads it before the import.
// fuzz-libs: platform
#include "fileutil.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fd = memfd_create("upload", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (write(fd, data, size) != ssize_t(size)) {
        close(fd);
        return 0;
    }
    char password[65];
    if (lastLine(fd, password, sizeof password) && std::strlen(password) >= sizeof password)
        __builtin_trap();
    close(fd);
    return 0;
}
