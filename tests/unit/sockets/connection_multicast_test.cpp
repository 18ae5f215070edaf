// Multicast membership on the appliance's interface.
#include "connection.h"
#include "iface.h"
#include "iobuffer.h"
#include "sock_harness.h"

#include <gtest/gtest.h>
#include <fstream>
#include <sstream>

using namespace th;

namespace {
// Reads the kernel's IPv4 multicast membership table for this process, so a test can see whether a
// group was joined.
std::string igmp()
{
    std::ifstream f("/proc/self/net/igmp");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}
}  // namespace

class McastJoin : public ::testing::Test {
protected:
    void SetUp() override
    {
        eth0.name = ethFace;
        // eth0's socket is opened only if it is not open yet, and net.up() then brings up the peer
        // namespace the senders run in.
        ASSERT_TRUE(eth0.fd >= 0 || eth0.openSocket());
        ASSERT_TRUE(net.up());
    }
    void TearDown() override { buf.release(); }
    PeerNet net;
    ioBuffer buf;
};

TEST_F(McastJoin, Ipv4GroupReceivesFromThePeer)
{
    // No owner task, eth0 as the interface and -1 for no VLAN row.
    Connection c(nullptr, &eth0, -1);
    ASSERT_TRUE(c.socket(AF_INET, SOCK_DGRAM));
    ASSERT_TRUE(c.joinGroup(5353, IpAddr(224, 0, 0, 251), false));
    EXPECT_NE(igmp().find("FB0000E0"), std::string::npos) << igmp();
    Peer sender;
    ASSERT_TRUE(sender.start({"socat", "-u", "SYSTEM:printf mdns",
                              "UDP-SENDTO:224.0.0.251:5353,ip-multicast-if=198.18.0.1"},
                             net.name()));
    EXPECT_EQ(c.recvDatagram(buf, 300), 4);
    EXPECT_EQ(c.peer, IpAddr(198, 18, 0, 1));
}

TEST_F(McastJoin, Ipv6GroupJoinedByIndex)
{
    Connection c(nullptr, &eth0, -1);
    ASSERT_TRUE(c.socket(AF_INET6, SOCK_DGRAM));
    ASSERT_TRUE(c.joinGroup(5353, mdnsGroupV6, false));
    EXPECT_NE(out("cat /proc/self/net/igmp6"), "");
    // The IPv6 table writes the group as 32 hex digits without colons and tags each line with its
    // device, hence the grep for eth0.
    EXPECT_NE(out("grep eth0 /proc/self/net/igmp6").find("ff0200000000000000000000000000fb"), std::string::npos);
    int s = net.socket(AF_INET6, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    // The one-line form of ip link starts with the index and a colon, for example "5: peer0@...",
    // and atoi stops at the colon, giving 5.
    unsigned idx = unsigned(std::atoi(out("ip -n " + net.name() + " -o link show peer0").c_str()));
    // A link-local group needs an outgoing interface, so the sender is pinned to peer0 by its
    // index.
    ASSERT_EQ(setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, &idx, sizeof idx), 0);
    IpAddr to = mdnsGroupV6;
    to.port = htons(5353);
    usleep(100000);
    ASSERT_EQ(sendto(s, "six", 3, 0, to.sockAddr(), to.sockLen()), 3);
    EXPECT_EQ(c.recvDatagram(buf, 300), 3);
    close(s);
}

TEST_F(McastJoin, BroadcastConstantBindsToAllWithoutMembership)
{
    const std::string before = igmp();
    Connection c(nullptr, &eth0, -1);
    ASSERT_TRUE(c.socket(AF_INET, SOCK_DGRAM));
    // The broadcast case takes the wildcard address on port 427 and must add no IGMP membership,
    // which the unchanged table before and after shows.
    ASSERT_TRUE(c.bindOrJoin(427, true, true, false));
    EXPECT_EQ(c.local.v4, 0u);
    EXPECT_EQ(ntohs(c.local.port), 427);
    EXPECT_EQ(igmp(), before);
    // The port is shared: a second responder binds it too.
    Connection d(nullptr, &eth0, -1);
    ASSERT_TRUE(d.socket(AF_INET, SOCK_DGRAM));
    // joinGroup with broadcastV4 goes the same way, and it succeeds on a port the first connection
    // already holds.
    EXPECT_TRUE(d.joinGroup(427, broadcastV4, false));
}
