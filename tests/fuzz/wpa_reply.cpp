// What the supplicant sends on its control socket: replies (the "OK\n"
// check, the ADD_NETWORK id) and event lines (the event table's prefix
// match), plus the administrator's extra network line check, which reads a
// stored setting.
// fuzz-libs: wifi
// fuzz-include: src/nqzthreads/wifi
#include "wpa_text.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact-size copy: a read past the reply is a finding.
    std::vector<char> d(data, data + size);
    const char* p = d.data();
    (void)wpa::isOk(p, int(size));
    const int row = wpa::eventRow(p, size);
    if (row >= 0 && std::strncmp(p, wpa::eventPrefixes[row], std::strlen(wpa::eventPrefixes[row])) != 0)
        std::abort();
    char id[16];
    if (wpa::networkId(p, int(size), id) && (std::strlen(id) == 0 || std::strlen(id) > 15))
        std::abort();
    std::string why;
    if (!wpa::addonAllowed(p, size, &why) && why.empty())
        std::abort();
    return 0;
}
