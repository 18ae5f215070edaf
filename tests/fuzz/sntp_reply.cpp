// The time task's check of a server's reply datagram: any bytes of any
// length, as recvfrom hands them over.
// fuzz-libs: net
// fuzz-include: src/nqzthreads/net
#include "sntp_message.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int64_t seconds = 0;
    sntpReplyTime(data, size, &seconds);
    return 0;
}
