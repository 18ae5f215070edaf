// Uploaded and stored certificate files through the store's parser: the
// first byte picks the file index and the certificate's position.
// fuzz-libs: platform
#include "cert.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int index = (data[0] & 1) ? 6 : 3;
    const int position = (data[0] >> 1) & 3;
    int fd = memfd_create("cert", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (write(fd, data + 1, size - 1) == ssize_t(size - 1))
        Cert::parse(index | (position << 8), nullptr, fd);
    close(fd);
    return 0;
}
