// IPv6 on an interface: the switches, static addresses and routes.
#include "addr_listener.h"
#include "net_fixture.h"
#include "param_access.h"
#include "peer_process.h"

#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {
// Every test starts with autoconfiguration on, the address and router unset as "::", and prefix
// length 64.
class Ipv6Setup : public NetSetupTest {
protected:
    void SetUp() override
    {
        NetSetupTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(paramSet(pk::ipv6_auto, "on"));
        ASSERT_TRUE(paramSet(pk::ipv6_addr, "::"));
        ASSERT_TRUE(paramSet(pk::ipv6_router, "::"));
        ASSERT_TRUE(paramSet(pk::ipv6_pfxlen, "64"));
    }
    // Field 4 of an ip -o address line is address/prefix; scope global leaves out the fe80
    // link-local address.
    std::string global6() { return ipOut("-6 -o addr show dev eth0 scope global | awk '{print $4}'"); }
    // Reads four values in a fixed order, each followed by a space: all/disable_ipv6, eth0
    // autoconf, eth0 accept_ra and bindv6only. With IPv6 off this reads "1 0 0 1 ".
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
    // Switching on with ipv6_auto on, which SetUp sets, reverses all four values.
    EXPECT_EQ(sysctls(), "0 1 1 0 ");
}

TEST_F(Ipv6Setup, AutoconfigurationLeavesTheStaticValuesAlone)
{
    ASSERT_TRUE(paramSet(pk::ipv6_addr, "2001:db8::2"));
    ASSERT_TRUE(paramSet(pk::ipv6_router, "2001:db8::1"));
    EXPECT_TRUE(ifc.enableIpv6(true));
    // Under autoconfiguration the static address is not put on eth0 and no route is added for it,
    // yet neither parameter is cleared.
    EXPECT_EQ(global6(), "");
    EXPECT_EQ(ipOut("-6 route show 2001:db8::/64"), "");
    EXPECT_EQ(paramText(pk::ipv6_addr), "2001:db8::2");
    EXPECT_EQ(paramText(pk::ipv6_router), "2001:db8::1");
}

TEST_F(Ipv6Setup, StaticAddressAndOnLinkRouteComeAndGo)
{
    ASSERT_TRUE(paramSet(pk::ipv6_auto, "off"));
    ASSERT_TRUE(paramSet(pk::ipv6_addr, "2001:db8::2"));
    ASSERT_TRUE(paramSet(pk::ipv6_router, "2001:db8:1::1"));
    EXPECT_TRUE(ifc.enableIpv6(true));
    EXPECT_EQ(global6(), "2001:db8::2/64\n");
    // The router lies outside the address's 2001:db8::/64, so an on-link route to the router's own
    // /64 is added, at metric 10.
    EXPECT_EQ(ipOut("-6 route show 2001:db8:1::/64"), "2001:db8:1::/64 dev eth0 metric 10 pref medium\n");
    EXPECT_TRUE(ifc.enableIpv6(false));
    // Switching off writes the same four values whether or not a static address was applied.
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
    // changes counts the address notifications the listener saw; the second add of a present
    // address returned true but sent nothing, so the count stays 1.
    EXPECT_EQ(AddrListener::changes.load(), 1);
    EXPECT_EQ(global6(), "2001:db8::7/64\n");
    // Removing an absent address is no error, and it sends nothing.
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
    // Prefix 128 gives a host route marked onlink.
    EXPECT_EQ(ipOut("-6 route show 2001:db8::5"), "2001:db8::5 dev eth0 metric 10 onlink pref medium\n");
    EXPECT_TRUE(ifc.setIpv6Route(false, IpAddr("2001:db8::5"), 128));
    EXPECT_EQ(ipOut("-6 route show 2001:db8::5"), "");
    // An IPv4 address is refused.
    EXPECT_FALSE(ifc.setIpv6Route(true, IpAddr(198, 18, 0, 1), 24));
}

// A static set-up routes through its router: the default route follows
// `ipv6_router` as the settings change, and only ours is touched.
class Ipv6GatewayRoutes : public Ipv6Setup {};

TEST_F(Ipv6GatewayRoutes, DefaultRouteFollowsTheRouter)
{
    // Left by an earlier router (a start that did not end in order).
    ASSERT_EQ(ip("-6 addr add 2001:db8::2/64 dev eth0"), 0);
    // The first step expects only the route via ::1, so this stale default at the same metric must
    // be dropped when the router is applied.
    ASSERT_EQ(ip("-6 route add default via 2001:db8::9 dev eth0 metric 10"), 0);
    const char* kVia1 = "default via 2001:db8::1 dev eth0 metric 10 pref medium\n";
    const struct {
        const char* name;
        const char* autoconf;
        const char* router;
        bool on;
        const char* routes;  // `ip -6 route show default` afterwards
    } steps[] = {
        {"router set", "off", "2001:db8::1", true, kVia1},
        {"applied again", "off", "2001:db8::1", true, kVia1},
        {"router changed", "off", "2001:db8::3", true, "default via 2001:db8::3 dev eth0 metric 10 pref medium\n"},
        {"router cleared", "off", "::", true, ""},
        {"router set again", "off", "2001:db8::1", true, kVia1},
        {"autoconfiguration on", "on", "2001:db8::1", true, ""},
        {"static once more", "off", "2001:db8::1", true, kVia1},
        {"IPv6 off", "off", "2001:db8::1", false, ""},
        {"IPv6 on again", "off", "2001:db8::1", true, kVia1},
    };
    // The address stays 2001:db8::2 for every step, so each router given is within its /64.
    ASSERT_TRUE(paramSet(pk::ipv6_addr, "2001:db8::2"));
    for (const auto& st : steps) {
        ASSERT_TRUE(paramSet(pk::ipv6_auto, st.autoconf)) << st.name;
        ASSERT_TRUE(paramSet(pk::ipv6_router, st.router)) << st.name;
        // The return value is not checked; only the resulting default routes are compared.
        ifc.enableIpv6(st.on);
        EXPECT_EQ(ipOut("-6 route show default"), st.routes) << st.name;
    }
    // A route of another metric (not the static router's) is left alone.
    ASSERT_EQ(ip("-6 route add default via 2001:db8::7 dev eth0 metric 1024"), 0);
    ASSERT_TRUE(paramSet(pk::ipv6_router, "::"));
    ifc.enableIpv6(true);
    EXPECT_EQ(ipOut("-6 route show default"), "default via 2001:db8::7 dev eth0 metric 1024 pref medium\n");
}

TEST_F(Ipv6GatewayRoutes, GatewayOfAnUnknownDeviceOrOffLink)
{
    // An unknown device is refused before any route is tried.
    EXPECT_FALSE(ifc.setIpv6Gateway(IpAddr("2001:db8::1"), IFace::kIpv6GatewayMetric, "nosuch0"));
    // Not on any link of the device: the kernel refuses the route.
    EXPECT_FALSE(ifc.setIpv6Gateway(IpAddr("2001:db8:77::1"), IFace::kIpv6GatewayMetric));
    EXPECT_EQ(ipOut("-6 route show default"), "");
    // An unset gateway on a device without one is nothing to do.
    EXPECT_TRUE(ifc.setIpv6Gateway(IpAddr(), IFace::kIpv6GatewayMetric));
}

// Debian's radvd on the peer end advertises 2001:db8:1::/64 for
// autoconfiguration. The interface takes an address from it only while
// `ipv6_auto` is on: a static set-up keeps to its own address.
class Ipv6AutoOff : public Ipv6Setup {
protected:
    // Writes a radvd configuration for peer0 into a fresh temporary directory and opens a raw
    // ICMPv6 socket that sees advertisements; radvd itself starts only when a test calls
    // startRadvd.
    void SetUp() override
    {
        Ipv6Setup::SetUp();
        if (HasFatalFailure())
            return;
        char dir[] = "/tmp/radvd.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        // Advertisements come every 3 to 4 seconds, so each 10-second wait below covers at least
        // two.
        std::ofstream(dir_ + "/radvd.conf")
            << "interface peer0 {\n"
               "  AdvSendAdvert on;\n"
               "  MinRtrAdvInterval 3;\n"
               "  MaxRtrAdvInterval 4;\n"
               "  prefix 2001:db8:1::/64 { AdvOnLink on; AdvAutonomous on; };\n"
               "};\n";
        ASSERT_EQ(sh("ip netns exec " + peer_ + " sysctl -qw net.ipv6.conf.all.forwarding=1"), 0);
        // Advertisements are watched as they arrive, whatever the kernel
        // makes of them.
        ra_ = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
        ASSERT_GE(ra_, 0);
        icmp6_filter f;
        // The filter drops every ICMPv6 type except router advertisements before they reach the
        // socket.
        ICMP6_FILTER_SETBLOCKALL(&f);
        ICMP6_FILTER_SETPASS(ND_ROUTER_ADVERT, &f);
        ASSERT_EQ(setsockopt(ra_, IPPROTO_ICMPV6, ICMP6_FILTER, &f, sizeof f), 0);
    }
    void TearDown() override
    {
        // Each part is released only if SetUp got that far: the socket only when it was opened,
        // and the directory only when it was created.
        radvd_.stop();
        if (ra_ >= 0)
            close(ra_);
        if (!dir_.empty())
            sh("rm -rf '" + dir_ + "'");
        Ipv6Setup::TearDown();
    }
    bool startRadvd()
    {
        // radvd runs in the foreground (-n) inside the peer namespace and logs to stderr at debug
        // level 1, so its output can be shown when a wait fails.
        return radvd_.start({"/usr/sbin/radvd", "-n", "-C", dir_ + "/radvd.conf", "-p",
                             dir_ + "/radvd.pid", "-m", "stderr", "-d", "1"},
                            peer_, "radvd");
    }
    // Waits for the next router advertisement on eth0 (at most ms).
    bool nextAdvertisement(int ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            // The remaining time is recomputed on each pass, so timeouts, interrupted polls and
            // other packets never stretch the wait beyond ms.
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     end - std::chrono::steady_clock::now())
                                     .count());
            if (left <= 0)
                return false;
            pollfd p{ra_, POLLIN, 0};
            if (poll(&p, 1, left) != 1)
                continue;
            unsigned char b[1500];
            // On a raw ICMPv6 socket the data starts with the ICMPv6 header, so byte 0 is the
            // message type.
            if (recv(ra_, b, sizeof b, 0) > 0 && b[0] == ND_ROUTER_ADVERT)
                return true;
        }
    }
    std::string autoAddress()
    {
        // "to 2001:db8:1::/64" keeps only addresses taken from the advertised prefix.
        return ipOut("-6 -o addr show dev eth0 to 2001:db8:1::/64 | awk '{print $4}'");
    }

    std::string dir_;
    // Stays -1 until the socket is opened; TearDown closes it only when set.
    int ra_ = -1;
    th::Peer radvd_;
};

TEST_F(Ipv6AutoOff, StaticSetUpIgnoresRouterAdvertisements)
{
    ASSERT_TRUE(paramSet(pk::ipv6_auto, "off"));
    ASSERT_TRUE(paramSet(pk::ipv6_addr, "2001:db8::2"));
    EXPECT_TRUE(ifc.enableIpv6(true));
    // A static set-up with IPv6 on: nothing is disabled, and neither autoconfiguration nor
    // advertisements are accepted.
    EXPECT_EQ(sysctls(), "0 0 0 0 ");
    ASSERT_TRUE(startRadvd());
    // An advertisement came in: nothing was made of it.
    ASSERT_TRUE(nextAdvertisement(10000)) << radvd_.output();
    EXPECT_EQ(autoAddress(), "");
    EXPECT_EQ(global6(), "2001:db8::2/64\n");

    // Switched to autoconfiguration, the next advertisement gives an address.
    ASSERT_TRUE(paramSet(pk::ipv6_auto, "on"));
    EXPECT_TRUE(ifc.enableIpv6(true));
    EXPECT_EQ(sysctls(), "0 1 1 0 ");
    std::string got;
    // Waits for up to three advertisements; after each, it polls every 20 ms for up to 50 tries,
    // one second in all, for the kernel to add the address.
    for (int i = 0; i < 3 && got.empty(); ++i) {
        ASSERT_TRUE(nextAdvertisement(10000)) << radvd_.output();
        for (int k = 0; k < 50 && got.empty(); ++k) {
            got = autoAddress();
            if (got.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    EXPECT_NE(got.find("2001:db8:1:"), std::string::npos) << got;
    EXPECT_NE(got.find("/64"), std::string::npos) << got;
}
}  // namespace
