/*
 * Slow cases of the multicast responder, where a VLAN device loses its IPv4 address so its group
 * join waits and then fails. On VLAN 5 this drops only that IPv6 group socket; on VLAN 3 it fails
 * the whole open.
 */
#include "mcast_fixture.h"

class McastResponderSlow : public McastResponder {};

// Group joins wait 21 × 50 ticks for the device's address, then fail.
TEST_F(McastResponderSlow, Ipv6JoinFailureDropsOnlyThatSocket)
{
    ASSERT_EQ(sh("ip addr del 198.18.5.2/24 dev eth0.5"), 0);
    ASSERT_TRUE(start(false));
    EXPECT_TRUE(seen.openOk);
    Layout want = {{0, 0}, {0, 1}, {0, 4}, {1, 0}, {1, 1}};
    EXPECT_EQ(layout(), want);
}

TEST_F(McastResponderSlow, Ipv4JoinFailureClosesEverything)
{
    ASSERT_EQ(sh("ip addr del 198.18.3.2/24 dev eth0.3"), 0);
    ASSERT_TRUE(start(false));
    EXPECT_FALSE(seen.openOk);
    EXPECT_TRUE(layout().empty());
}
