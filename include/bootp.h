// Library: net.
//
// The DHCP/BOOTP client's lease times, shared with the time service and the
// pages: `leaseAt` is the tick (getTicks()) at which the lease was granted,
// `lease` its granted length (0: infinite). The client writes them; the
// time service moves `leaseAt` with a clock jump by fetch_add, so neither
// update is lost and no reader sees a torn value.
#pragma once
#include <atomic>
#include <cstdint>

class Bootp {
public:
    static std::atomic<int64_t> lease;
    static std::atomic<int64_t> leaseAt;
};
