/*
 * These tests exercise address assignment, default routes, interface MAC reading, link-local
 * generation and gratuitous ARP against a real eth0 in the NetnsTest namespaces. SetUp resets the
 * address parameters to a known state before each test. Each test then acts through IpAddr or
 * IFace and checks both the kernel state, read back with ip, and the stored parameters.
 * Announcements are counted through AddrListener.
 */
#include "addr_listener.h"
#include "hw_addr.h"
#include "iface.h"
#include "ip_addr.h"
#include "netns_fixture.h"
#include "param_access.h"
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include <vector>

namespace {

class AddrSystem : public NetnsTest {
protected:
    void SetUp() override
    {
        NetnsTest::SetUp();
        // If the namespace set-up failed fatally, no socket is opened on an interface that may not
        // exist.
        if (HasFatalFailure())
            return;
        ifc.name = "eth0";
        ASSERT_TRUE(ifc.openSocket());
        // These known values let the tests that assign without storing check that nothing changed.
        paramSet(pk::ip_addr, "0.0.0.0");
        paramSet(pk::ip_setby, "pfile");
        paramSet(pk::ip_pfxlen, "24");
        paramSet(pk::ip_router, "0.0.0.0");
    }
    std::string inetOf()
    {
        return out("ip -n " + ns_ + " -4 -o addr show dev eth0 | awk '{print $4}' | tr -d '\\n'");
    }
    IFace ifc;
};

TEST_F(AddrSystem, LinkLocalGetsSlash24AndIsStored)
{
    // With store true, both the address and the setter name "zconf" are written to the parameters.
    EXPECT_TRUE(IpAddr(169, 254, 3, 4).assign(&ifc, "zconf", true));
    EXPECT_EQ(inetOf(), "169.254.3.4/24");
    EXPECT_EQ(paramText(pk::ip_addr), "169.254.3.4");
    EXPECT_EQ(paramText(pk::ip_setby), "zconf");
}

TEST_F(AddrSystem, OtherAddressesTakeTheConfiguredPrefix)
{
    // Raising the prefix to 16 shows that a non-link-local address takes the configured prefix.
    paramSet(pk::ip_pfxlen, "16");
    EXPECT_TRUE(IpAddr(198, 18, 5, 1).assign(&ifc, nullptr, false));
    EXPECT_EQ(inetOf(), "198.18.5.1/16");
    // Without store the parameters stay as they were.
    EXPECT_EQ(paramText(pk::ip_addr), "0.0.0.0");
    EXPECT_EQ(paramText(pk::ip_setby), "pfile");
}

TEST_F(AddrSystem, Ipv6IsNotAssigned)
{
    EXPECT_FALSE(IpAddr("2001:db8::1").assign(&ifc, "http", true));
    EXPECT_EQ(paramText(pk::ip_addr), "0.0.0.0");
    // A default-constructed address is refused as well.
    EXPECT_FALSE(IpAddr().assign(&ifc, "http", true));
}

TEST_F(AddrSystem, SecondAssignIsAnnounced)
{
    // The listener starts before either assignment. Only the second assignment is expected to post
    // an address change, so the count must be exactly 1 once awaitChanges returns.
    AddrListener* l = AddrListener::launch();
    ASSERT_NE(l, nullptr);
    EXPECT_TRUE(IpAddr(169, 254, 3, 4).assign(&ifc, "zconf", true));
    EXPECT_TRUE(IpAddr(198, 18, 5, 1).assign(&ifc, "dhcp", true));
    EXPECT_EQ(AddrListener::awaitChanges(1), 1);
    EXPECT_EQ(paramText(pk::ip_setby), "dhcp");
    // Posts PM_FIN; the listener then deletes itself.
    AddrListener::stop(l);
}

TEST_F(AddrSystem, DefaultRouteReplacesTheCurrentOne)
{
    ASSERT_EQ(ip("addr add 198.18.5.1/24 dev eth0"), 0);
    // An existing default route via .253 makes the call replace a route rather than add the first
    // one.
    ASSERT_EQ(ip("route add default via 198.18.5.253"), 0);
    EXPECT_TRUE(IpAddr(198, 18, 5, 254).setDefaultRoute(&ifc, true));
    // The expected text matches ip's output exactly, trailing space and newline included.
    EXPECT_EQ(ipOut("route show default"), "default via 198.18.5.254 dev eth0 \n");
    EXPECT_EQ(paramText(pk::ip_router), "198.18.5.254");
    // An IPv6 gateway is refused and the stored router stays unchanged.
    EXPECT_FALSE(IpAddr("2001:db8::1").setDefaultRoute(&ifc, true));
    EXPECT_EQ(paramText(pk::ip_router), "198.18.5.254");
}

// The unset address makes every destination on-link (link-local set-up).
TEST_F(AddrSystem, UnsetGatewayRoutesOnLink)
{
    ASSERT_EQ(ip("addr add 169.254.3.4/24 dev eth0"), 0);
    IpAddr unset(false);
    EXPECT_TRUE(unset.setDefaultRoute(&ifc, true));
    EXPECT_EQ(ipOut("route show default"), "default dev eth0 scope link \n");
    EXPECT_EQ(paramText(pk::ip_router), "0.0.0.0");
}

TEST_F(AddrSystem, InterfaceMac)
{
    ASSERT_EQ(ip("link set eth0 address 02:4e:51:0a:0b:0c"), 0);
    // text() is uppercase; an unknown interface gives all zeros rather than an error.
    EXPECT_STREQ(HwAddr::ofInterface("eth0").text(), "02:4E:51:0A:0B:0C");
    EXPECT_STREQ(HwAddr::ofInterface("nosuch0").text(), "00:00:00:00:00:00");
}

// The seed follows the address just produced; a MAC whose first result is
// 169.254.223.0 (a network address of the /24) goes one round further.
TEST_F(AddrSystem, LinkLocalFollowsTheSeed)
{
    ASSERT_EQ(ip("link set eth0 address 02:40:10:e2:41:ca"), 0);
    // A zero seed makes the first address depend only on the MAC set just above.
    setLinkLocalSeed(0);
    IpAddr a;
    a.makeLinkLocal(&ifc);
    EXPECT_STREQ(a.text(), "169.254.177.180");
    EXPECT_EQ(linkLocalSeed(), 0xA9FEB1B4u);
    IpAddr b;
    b.makeLinkLocal(&ifc);
    HwAddr mac;
    ASSERT_TRUE(ifc.getHwAddr(mac));
    // The second address must equal a fresh computation from the MAC and the first address's seed.
    EXPECT_EQ(ntohl(b.v4), linkLocalAddress(mac, 0xA9FEB1B4u));
    EXPECT_EQ(linkLocalSeed(), ntohl(b.v4));
    EXPECT_TRUE(a != b);
}

TEST_F(AddrSystem, GratuitousArpFrame)
{
    ASSERT_EQ(ip("link set eth0 address 02:4e:51:0a:0b:0c"), 0);
    // A raw ARP socket in the peer namespace, bound to peer0, sees what eth0 sends across the veth
    // pair.
    int s = peerSocket(AF_PACKET, SOCK_RAW, htons(ETH_P_ARP));
    ASSERT_GE(s, 0);
    sockaddr_ll where{};
    where.sll_family = AF_PACKET;
    where.sll_protocol = htons(ETH_P_ARP);
    // The peer's index, asked inside the peer namespace.
    where.sll_ifindex = std::stoi(out("ip -n " + peer_ + " -o link show peer0 | cut -d: -f1"));
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    timeval tv{2, 0};
    // Two-second receive time-out, so a frame that never comes makes recv fail instead of hanging
    // the test.
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    IpAddr addr(198, 18, 5, 1);
    EXPECT_TRUE(sendGratuitousArp(&ifc, &addr));
    uint8_t frame[128];
    ssize_t n = recv(s, frame, sizeof frame, 0);
    close(s);
    // The received frame is compared byte for byte with the expected bytes, which include eth0's
    // MAC set above.
    ASSERT_EQ(n, 42);
    const uint8_t expect[42] = {
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x4e, 0x51, 0x0a, 0x0b, 0x0c, 0x08, 0x06,
        0x00, 0x01, 0x08, 0x00, 6,    4,    0x00, 0x02, 0x02, 0x4e, 0x51, 0x0a, 0x0b, 0x0c,
        198,  18,   5,    1,    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 198,  18,   5,    1};
    EXPECT_EQ(std::vector<uint8_t>(frame, frame + 42), std::vector<uint8_t>(expect, expect + 42));
}

TEST_F(AddrSystem, GratuitousArpOnAMissingInterface)
{
    // A name with no interface behind it makes sending fail.
    ifc.name = "nosuch0";
    IpAddr addr(198, 18, 5, 1);
    EXPECT_FALSE(sendGratuitousArp(&ifc, &addr));
}

}  // namespace
