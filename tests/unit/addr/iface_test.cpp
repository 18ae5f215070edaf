/*
 * Exercises IFace against a real eth0 inside the namespace that NetnsTest provides. It covers
 * flags and carrier, setting and reading the IPv4 address, the prefix length, the hardware
 * address, default routes, multicast joins and the simulated link. Before each test the fixture
 * names the interface eth0 and opens its socket. Results are mostly checked against what `ip`
 * shows in the namespace. TearDown puts APPLIANCE_SIM back to "0" and reloads the board, so a test
 * that switched to simulation does not carry it into the next one.
 */
#include "iface.h"
#include "addr_listener.h"
#include "hw_addr.h"
#include "ip_addr.h"
#include "netns_fixture.h"
#include "simboard.h"
#include <net/if.h>
#include <unistd.h>
#include <cstdlib>
#include <string>

namespace {

// The kernel reports a carrier change in the flags a moment later.
template <class F>
bool eventually(F f)
{
    // Tries up to 300 times, 10 ms apart, so it waits about 3 s at most and returns as soon as f
    // holds.
    for (int i = 0; i < 300; ++i) {
        if (f())
            return true;
        usleep(10000);
    }
    return false;
}

class Iface : public NetnsTest {
protected:
    void SetUp() override
    {
        NetnsTest::SetUp();
        // An ASSERT failure in the base SetUp only leaves that function, so this check keeps the
        // test from opening a socket in a namespace that was never made.
        if (HasFatalFailure())
            return;
        ifc.name = "eth0";
        ASSERT_TRUE(ifc.openSocket());
    }
    void TearDown() override
    {
        // This runs after every test, not only the simulation one, so the board is always reloaded
        // in its normal mode.
        setenv("APPLIANCE_SIM", "0", 1);
        reloadSimBoard();
        NetnsTest::TearDown();
    }
    // The interface's address with prefix as `ip` shows it ("" for none).
    std::string inetOf(const char* dev = "eth0")
    {
        return out("ip -n " + ns_ + " -4 -o addr show dev " + dev + " | awk '{print $4}' | tr -d '\\n'");
    }
    IFace ifc;
};

TEST_F(Iface, NoSocketNoAnswers)
{
    // openSocket is never called on this object, so every query has to fail instead of reading
    // flags.
    IFace none;
    none.name = "eth0";
    int flags = 0;
    EXPECT_FALSE(none.getFlags(flags));
    EXPECT_FALSE(none.isUp());
    EXPECT_FALSE(none.isRunning());
}

TEST_F(Iface, FlagsFollowTheLink)
{
    int flags = 0;
    ASSERT_TRUE(ifc.getFlags(flags));
    EXPECT_TRUE(flags & IFF_UP);
    EXPECT_TRUE(ifc.isUp());
    // The second argument also asks for carrier, which can follow IFF_UP a little later, so this
    // check polls.
    EXPECT_TRUE(eventually([&] { return ifc.isUp(nullptr, true); }));
    EXPECT_TRUE(ifc.isRunning());
    EXPECT_TRUE(ifc.isUp("lo"));
    EXPECT_FALSE(ifc.isUp("nosuch0"));

    // Peer down: still up, but no carrier.
    ASSERT_EQ(peerIp("link set peer0 down"), 0);
    // Taking down the veth peer removes the carrier but leaves eth0 administratively up, which the
    // next three checks tell apart.
    EXPECT_TRUE(eventually([&] { return !ifc.isRunning(); }));
    EXPECT_TRUE(ifc.isUp());
    EXPECT_FALSE(ifc.isUp(nullptr, true));
    EXPECT_FALSE(ifc.isRunning());
    ASSERT_EQ(ip("link set eth0 down"), 0);
    EXPECT_FALSE(ifc.isUp());
}

TEST_F(Iface, SetAndGetAddress)
{
    IpAddr got(false);
    EXPECT_FALSE(ifc.getAddress(got));  // none yet
    EXPECT_TRUE(ifc.setAddress(IpAddr(198, 18, 5, 1)));
    ASSERT_TRUE(ifc.getAddress(got));
    EXPECT_STREQ(got.text(), "198.18.5.1");
    EXPECT_EQ(inetOf().substr(0, 11), "198.18.5.1/");
    // No VLAN device 7 here.
    IpAddr vlan(false);
    EXPECT_FALSE(ifc.getAddress(vlan, 7));
}

TEST_F(Iface, SetAddressFailureIsReported)
{
    // The kernel knows no such interface, so the request fails and setAddress must return false.
    ifc.name = "nosuch0";
    EXPECT_FALSE(ifc.setAddress(IpAddr(198, 18, 5, 1)));
}

// The first address is no change; the same address again is nothing at
// all; a different one is announced to every task once.
TEST_F(Iface, OnlyAChangedAddressIsAnnounced)
{
    AddrListener* l = AddrListener::launch();
    ASSERT_NE(l, nullptr);
    EXPECT_TRUE(ifc.setAddress(IpAddr(198, 18, 5, 1)));
    EXPECT_TRUE(ifc.setAddress(IpAddr(198, 18, 5, 1)));
    EXPECT_TRUE(ifc.setAddress(IpAddr(198, 18, 5, 2)));
    // Messages arrive in order: once the change is counted, an earlier
    // message would have been counted before it.
    EXPECT_EQ(AddrListener::awaitChanges(1), 1);
    AddrListener::stop(l);
}

struct PrefixCase {
    int prefix;
    bool sent;
    const char* shown;  // address/prefix afterwards
};

class IfacePrefix : public Iface, public ::testing::WithParamInterface<PrefixCase> {};

TEST_P(IfacePrefix, NetmaskOfTheFirstBits)
{
    const PrefixCase& c = GetParam();
    ASSERT_EQ(ip("addr add 198.18.5.1/20 dev eth0"), 0);
    // The address starts at /20; lengths 0 to 31 are sent and replace it, while 32 and -1 are
    // refused and /20 stays.
    EXPECT_EQ(ifc.setPrefixLength(c.prefix), c.sent);
    EXPECT_EQ(inetOf(), c.shown);
}

INSTANTIATE_TEST_SUITE_P(Prefixes, IfacePrefix,
                         ::testing::Values(PrefixCase{0, true, "198.18.5.1/0"},
                                           PrefixCase{1, true, "198.18.5.1/1"},
                                           PrefixCase{24, true, "198.18.5.1/24"},
                                           PrefixCase{31, true, "198.18.5.1/31"},
                                           PrefixCase{32, false, "198.18.5.1/20"},
                                           PrefixCase{-1, false, "198.18.5.1/20"}),
                         [](const ::testing::TestParamInfo<PrefixCase>& i) {
                             return "prefix" + std::to_string(i.index);
                         });

TEST_F(Iface, HardwareAddress)
{
    ASSERT_EQ(ip("link set eth0 address 02:4e:51:0a:0b:0c"), 0);
    HwAddr mac;
    ASSERT_TRUE(ifc.getHwAddr(mac));
    // The MAC is set in lower case and read back in upper case.
    EXPECT_STREQ(mac.text(), "02:4E:51:0A:0B:0C");
}

TEST_F(Iface, DefaultRouteAddAndDelete)
{
    ASSERT_EQ(ip("addr add 198.18.5.1/24 dev eth0"), 0);
    EXPECT_TRUE(ifc.addDefaultRoute(unsetV4, IpAddr(198, 18, 5, 254), unsetV4));
    EXPECT_EQ(ipOut("route show default"), "default via 198.18.5.254 dev eth0 \n");
    EXPECT_TRUE(ifc.delDefaultRoute(IpAddr(198, 18, 5, 254)));
    EXPECT_EQ(ipOut("route show default"), "");
    // The route is already gone, so a second delete reports failure.
    EXPECT_FALSE(ifc.delDefaultRoute(IpAddr(198, 18, 5, 254)));
    // Without a gateway every destination is on the link.
    EXPECT_TRUE(ifc.addDefaultRoute(unsetV4, unsetV4, unsetV4));
    // With an unset gateway the route is added without `via`, and the kernel shows it with scope
    // link.
    EXPECT_EQ(ipOut("route show default"), "default dev eth0 scope link \n");
}

// A VLAN device (a name with '.') gets the higher metric, so the
// interface's own default route wins.
TEST_F(Iface, VlanDeviceRouteHasMetricFive)
{
    ASSERT_EQ(ip("link add eth0.7 type veth peer name peer7"), 0);
    ASSERT_EQ(ip("link set eth0.7 up"), 0);
    ASSERT_EQ(ip("link set peer7 up"), 0);
    ASSERT_EQ(ip("addr add 198.18.7.1/24 dev eth0.7"), 0);
    EXPECT_TRUE(ifc.addDefaultRoute(unsetV4, IpAddr(198, 18, 7, 254), unsetV4, "eth0.7"));
    // The kernel keeps the route request's metric less one.
    EXPECT_EQ(ipOut("route show default"), "default via 198.18.7.254 dev eth0.7 metric 4 \n");
}

TEST_F(Iface, MulticastGroupsJoinTheirEthernetGroup)
{
    EXPECT_TRUE(ifc.addMulticast(mdnsGroupV4));
    EXPECT_NE(ipOut("maddr show dev eth0").find("link  01:00:5e:00:00:fb"), std::string::npos);
    // An IPv6 group is refused by addMulticast.
    EXPECT_FALSE(ifc.addMulticast(mdnsGroupV6));
    EXPECT_FALSE(ifc.addMulticast(slpGroupV4, 7));  // no VLAN device 7

    ASSERT_EQ(ip("link add eth0.7 type veth peer name peer7"), 0);
    EXPECT_TRUE(ifc.addMulticast(slpGroupV4, 7));
    EXPECT_NE(ipOut("maddr show dev eth0.7").find("link  01:00:5e:00:01:16"), std::string::npos);
}

TEST_F(Iface, SimulatedLinkIsTheCarrier)
{
    setenv("APPLIANCE_SIM", "1", 1);
    reloadSimBoard();
    // 99 shows whether linkState writes the flags at all.
    unsigned flags = 99;
    EXPECT_TRUE(ifc.linkState(&flags));
    // With carrier the simulated board reports 0x10; after the peer goes down it reports 0.
    EXPECT_EQ(flags, 0x10u);
    ASSERT_EQ(peerIp("link set peer0 down"), 0);
    EXPECT_FALSE(ifc.linkState(&flags));
    EXPECT_EQ(flags, 0u);
    ASSERT_EQ(ip("link set eth0 down"), 0);
    // A null flags pointer is accepted; with eth0 down the result is false.
    EXPECT_FALSE(ifc.linkState(nullptr));
}

TEST_F(Iface, GlobalsStartOnEthernet)
{
    // At start pif points at eth0, the two names are set, and neither global has a socket yet (fd
    // -1).
    EXPECT_EQ(pif, &eth0);
    EXPECT_STREQ(ethFace, "eth0");
    EXPECT_STREQ(wifFace, "wlan0");
    EXPECT_EQ(eth0.fd, -1);
    EXPECT_EQ(wlan.fd, -1);
}

}  // namespace
