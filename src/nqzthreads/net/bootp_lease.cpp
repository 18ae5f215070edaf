#include "bootp.h"

std::atomic<int64_t> Bootp::lease{-1};
std::atomic<int64_t> Bootp::leaseAt{0};
