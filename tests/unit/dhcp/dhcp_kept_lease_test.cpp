// The lease record a restart reads: how much of the stored lease is left,
// and what counts as run out.
#include "dhcp_kept_lease.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks how a stored lease line is written and how many seconds of it are left at a given time.
TEST(DhcpWarmStartKeepsLeaseRecord, TimeLeftOfTheStoredLease)
{
    const time_t granted = 1800000000;
    const std::string hour = dhcp::keptLeaseLine("198.18.0.120", 3600, granted);
    // The line holds address, end time and length: the end is granted plus 3600, 1800000000 + 3600
    // = 1800003600.
    EXPECT_EQ(hour, "198.18.0.120 1800003600 3600\n");
    // A length of 0 stands for an infinite lease, read back as -1 below.
    const std::string infinite = dhcp::keptLeaseLine("198.18.0.120", 0, granted);
    const struct {
        const char* name;
        std::string line;
        const char* address;
        time_t now;
        int64_t left;  // -1 infinite, 0 run out
    } cases[] = {
        {"just granted", hour, "198.18.0.120", granted, 3600},
        {"ten minutes on", hour, "198.18.0.120", granted + 600, 3000},
        {"last second", hour, "198.18.0.120", granted + 3599, 1},
        {"at its end", hour, "198.18.0.120", granted + 3600, 0},
        {"a day later", hour, "198.18.0.120", granted + 86400, 0},
        {"clock set back", hour, "198.18.0.120", granted - 60, 0},
        {"another address stored", hour, "198.18.0.121", granted + 10, 0},
        {"infinite", infinite, "198.18.0.120", granted + 86400 * 365, -1},
        {"infinite of another address", infinite, "198.18.0.7", granted, 0},
        {"empty", "", "198.18.0.120", granted, 0},
        {"cut short", "198.18.0.120 1800003600", "198.18.0.120", granted, 0},
        {"not numbers", "198.18.0.120 soon 3600", "198.18.0.120", granted, 0},
        {"negative length", "198.18.0.120 1800003600 -5", "198.18.0.120", granted, 0},
        {"no end with a length", "198.18.0.120 0 3600", "198.18.0.120", granted, 0},
        {"an end without length", "198.18.0.120 1800003600 0", "198.18.0.120", granted, 0},
    };
    // A different address, a malformed line, or a clock before the grant all yield 0, as if the
    // lease had run out.
    for (const auto& c : cases)
        EXPECT_EQ(dhcp::keptLeaseLeft(c.line, c.address, c.now), c.left) << c.name;

    // Starts at -7, a value the call never returns, so the check below proves the length was
    // written.
    int64_t length = -7;
    // Left is the end minus now: 1800003600 - 1800000100 = 3500.
    EXPECT_EQ(dhcp::keptLeaseLeft(hour, "198.18.0.120", granted + 100, &length), 3500);
    EXPECT_EQ(length, 3600);
}

}  // namespace
