#include "bootp.h"

std::atomic<int64_t> Bootp::lease{0};
std::atomic<int64_t> Bootp::leaseAt{0};
