// SNTP request and reply.
#include "sntp_message.h"

#include <cstring>

namespace {
// 2^32 - 2208988800: the seconds from 1900 to 1970, subtracted modulo 2^32.
constexpr uint32_t kNtpToUnix = 2085978496u;
constexpr size_t kTransmitSeconds = 40;

uint32_t word(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
}  // namespace

void sntpRequest(uint8_t out[kSntpSize])
{
    std::memset(out, 0, kSntpSize);
    out[0] = 0x0B;
    out[2] = 4;
}

uint32_t sntpUnixSeconds(uint32_t ntpSeconds)
{
    return ntpSeconds + kNtpToUnix;
}

bool sntpReplyTime(const uint8_t* data, size_t length, int64_t* unixSeconds)
{
    if (!data || length != kSntpSize)
        return false;
    const unsigned leap = data[0] >> 6, mode = data[0] & 7, stratum = data[1];
    const uint32_t transmit = word(data + kTransmitSeconds);
    if (mode != 4 || leap == 3 || stratum < 1 || stratum > 15 || transmit == 0)
        return false;
    if (unixSeconds)
        *unixSeconds = int64_t(sntpUnixSeconds(transmit));
    return true;
}
