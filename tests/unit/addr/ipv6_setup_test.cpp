// IPv6 on an interface: the switches, static addresses and routes.
#include "addr_listener.h"
#include "net_fixture.h"
#include "param_access.h"

#include <string>

namespace {
class Ipv6Setup : public NetSetupTest {
protected:
    void SetUp() override
    {
        NetSetupTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(paramSet("ipv6_auto", "on"));
        ASSERT_TRUE(paramSet("ipv6_addr", "::"));
        ASSERT_TRUE(paramSet("ipv6_router", "::"));
        ASSERT_TRUE(paramSet("ipv6_pfxlen", "64"));
    }
    std::string global6() { return ipOut("-6 -o addr show dev eth0 scope global | awk '{print $4}'"); }
    static std::string sysctls()
    {
        std::string s;
        for (const char* f : {"/proc/sys/net/ipv6/conf/all/disable_ipv6", "/proc/sys/net/ipv6/conf/eth0/autoconf",
                              "/proc/sys/net/ipv6/conf/eth0/accept_ra", "/proc/sys/net/ipv6/bindv6only"})
            s += firstLine(f) + " ";
        return s;
    }
};

TEST_F(Ipv6Setup, OnAndOffWriteTheFourSwitches)
{
    EXPECT_TRUE(ifc.enableIpv6(false));
    EXPECT_EQ(sysctls(), "1 0 0 1 ");
    EXPECT_TRUE(ifc.enableIpv6(true));
    EXPECT_EQ(sysctls(), "0 1 1 0 ");
}

TEST_F(Ipv6Setup, AutoconfigurationLeavesTheStaticValuesAlone)
{
    ASSERT_TRUE(paramSet("ipv6_addr", "2001:db8::2"));
    ASSERT_TRUE(paramSet("ipv6_router", "2001:db8::1"));
    EXPECT_TRUE(ifc.enableIpv6(true));
    EXPECT_EQ(global6(), "");
    EXPECT_EQ(ipOut("-6 route show 2001:db8::/64"), "");
    EXPECT_EQ(paramText("ipv6_addr"), "2001:db8::2");
    EXPECT_EQ(paramText("ipv6_router"), "2001:db8::1");
}

TEST_F(Ipv6Setup, StaticAddressAndOnLinkRouteComeAndGo)
{
    ASSERT_TRUE(paramSet("ipv6_auto", "off"));
    ASSERT_TRUE(paramSet("ipv6_addr", "2001:db8::2"));
    ASSERT_TRUE(paramSet("ipv6_router", "2001:db8:1::1"));
    EXPECT_TRUE(ifc.enableIpv6(true));
    EXPECT_EQ(global6(), "2001:db8::2/64\n");
    EXPECT_EQ(ipOut("-6 route show 2001:db8:1::/64"), "2001:db8:1::/64 dev eth0 metric 10 pref medium\n");
    EXPECT_TRUE(ifc.enableIpv6(false));
    EXPECT_EQ(sysctls(), "1 0 0 1 ");
    ASSERT_TRUE(ifc.enableIpv6(true));
    // Switched off and on again: the address is back once.
    EXPECT_EQ(global6(), "2001:db8::2/64\n");
}

TEST_F(Ipv6Setup, AddressAddedOnceAndAnnounced)
{
    AddrListener* l = AddrListener::launch();
    ASSERT_NE(l, nullptr);
    const IpAddr a("2001:db8::7");
    EXPECT_TRUE(ifc.setIpv6Address(true, a, 64));
    EXPECT_TRUE(ifc.setIpv6Address(true, a, 64));  // present: nothing sent
    EXPECT_TRUE(AddrListener::drain(l));
    EXPECT_EQ(AddrListener::changes.load(), 1);
    EXPECT_EQ(global6(), "2001:db8::7/64\n");
    EXPECT_TRUE(ifc.setIpv6Address(false, IpAddr("2001:db8::8"), 64));  // absent
    EXPECT_TRUE(AddrListener::drain(l));
    EXPECT_EQ(AddrListener::changes.load(), 1);
    EXPECT_TRUE(ifc.setIpv6Address(false, a, 64));
    EXPECT_TRUE(AddrListener::drain(l));
    EXPECT_EQ(AddrListener::changes.load(), 2);
    EXPECT_EQ(global6(), "");
    // Not an address, or no such device.
    EXPECT_FALSE(ifc.setIpv6Address(true, IpAddr("::"), 64));
    EXPECT_FALSE(ifc.setIpv6Address(true, IpAddr(198, 18, 0, 2), 24));
    EXPECT_FALSE(ifc.setIpv6Address(true, a, 64, "nosuch0"));
    AddrListener::stop(l);
}

TEST_F(Ipv6Setup, HostRouteForPrefix128)
{
    EXPECT_TRUE(ifc.setIpv6Route(true, IpAddr("2001:db8::5"), 128));
    EXPECT_EQ(ipOut("-6 route show 2001:db8::5"), "2001:db8::5 dev eth0 metric 10 onlink pref medium\n");
    EXPECT_TRUE(ifc.setIpv6Route(false, IpAddr("2001:db8::5"), 128));
    EXPECT_EQ(ipOut("-6 route show 2001:db8::5"), "");
    EXPECT_FALSE(ifc.setIpv6Route(true, IpAddr(198, 18, 0, 1), 24));
}
}  // namespace
