// The hot-plug watcher's reading of kernel uevent datagrams: the input is
// one datagram (NUL-terminated at its length, as the source hands it over),
// read against the simulated board's empty sysfs, so that an "add" whose
// keys parse goes on to read device attributes that are not there.
// fuzz-libs: usbsrv sim
// fuzz-include: src/nqzthreads/usbsrv
#include "hotplug.h"
#include "fuzz_support.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Listen2UDev* watcher = [] {
        fuzz::tempRoot();
        return new Listen2UDev;
    }();
    // The source's buffer: at most 4095 bytes and a NUL after them.
    if (size > 4095)
        size = 4095;
    std::vector<char> buf(data, data + size);
    buf.push_back('\0');
    watcher->onUevent(buf.data(), size);
    return 0;
}
