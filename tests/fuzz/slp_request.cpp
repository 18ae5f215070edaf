// Fuzz target: an SLPv1 datagram as the SLP responder reads it (the
// request checks and the set attributes), and the reply built for it.
// fuzz-libs: net
// fuzz-include: src/nqzthreads/net
#include "slp_message.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SlpSettings set;
    if (parseSlpRequest(data, size, set))
        slpReply(data, slpUrl(IpAddr(198, 18, 0, 2), SlpIdentity(), false));
    return 0;
}
