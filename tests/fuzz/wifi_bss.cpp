// A station as the supplicant describes it in its "BSS" answer (any radio
// nearby chooses the SSID and the information elements): parsed into a
// record, then its element dump with the decoded RSN element written as
// the information page does.
// fuzz-libs: wifi
#include "page_sink.h"
#include "wifi_status.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> reply(data, data + size);
    WifiStat s;
    s.parseReply(reply.data(), size);
    if (!s.ies.empty() && (s.ies.size() < 2 || s.ies[s.ies.size() - 1] != 0 || s.ies[s.ies.size() - 2] != 0))
        std::abort();
    // The stored bytes as an exact-size copy.
    std::vector<uint8_t> ies(s.ies);
    StringSink out;
    writeIeDump(&out, ies.data(), ies.size());
    // The elements themselves as the stored bytes too.
    std::vector<uint8_t> raw(data, data + size);
    writeIeDump(&out, raw.data(), raw.size());
    return 0;
}
