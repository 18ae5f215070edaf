// The time-zone builder on any key and zone text: the input is the key, a
// NUL, then the zone text (without a NUL the whole input is the key).
// fuzz-libs: net
// fuzz-include: src/nqzthreads/net
#include "ntp_zone.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t nul = input.find('\0');
    const std::string key = input.substr(0, nul);
    const std::string zone = nul == std::string::npos ? std::string() : input.substr(nul + 1);
    if (zoneTz(key.c_str(), zone.c_str()).size() > kMaxTzText)
        std::abort();
    return 0;
}
