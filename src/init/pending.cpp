#include "pending.h"
#include "simboard.h"

#include <cstdio>

namespace {
void pending(const char* service)
{
    if (simBoard())
        std::printf("pending: %s\n", service);
}
}  // namespace

void pendingNotify(bool) { pending("Notify"); }
