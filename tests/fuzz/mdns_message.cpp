// Fuzz target: a received mDNS message as the responder reads it
// (questions, answers and authority records, conflicts, known answers),
// then the answers it would build from what the message asked for.
// fuzz-libs: net
#include "mdns_message.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    MdnsEngine e;
    e.hostLabel = "DS20";
    e.instance = "Office (2)";
    e.ipAddr = IpAddr(198, 18, 0, 2);
    e.ownAddr = e.ipAddr;
    e.probeState = size & 1 ? 4 : 1;
    e.rename = [] {};
    const MdnsEngine::Result r = e.parse(data, size, 1000);
    if (!r.dropped && size >= 12)
        e.build(kMdnsLegacy, data, size);
    e.build(kMdnsImmediate);
    e.build(kMdnsDelayed);
    return 0;
}
