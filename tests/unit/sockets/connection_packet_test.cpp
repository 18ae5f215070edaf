// Ethernet packet sockets between the appliance and the peer namespace.
#include "connection.h"
#include "iface.h"
#include "iobuffer.h"
#include "sock_harness.h"

#include <gtest/gtest.h>
#include <cstring>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <poll.h>

using namespace th;

namespace {
// The all-ones link address is used for binding and as the destination, so no MAC address of
// either side has to be known.
const uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// The index is the number before the first colon of ip's one-line output, for example "7:
// peer0@if6: ..." gives 7. Empty output gives 0.
int peerIndex(const std::string& ns, const char* dev)
{
    return std::atoi(out("ip -n " + ns + " -o link show " + dev).c_str());
}
}  // namespace

class PacketSock : public ::testing::Test {
protected:
    void SetUp() override
    {
        eth0.name = ethFace;
        ASSERT_TRUE(eth0.fd >= 0 || eth0.openSocket());
        ASSERT_TRUE(net.up(false));
        // A SOCK_DGRAM packet socket for ETH_P_IP: the kernel adds and strips the Ethernet header,
        // so reads and writes carry only the payload.
        ASSERT_TRUE(c.socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP)));
        // The index must be checked first, because 0 is what ifIndex returns for a missing device.
        ASSERT_GT(c.ifIndex(), 0);
        ASSERT_TRUE(c.rawBind(c.ifIndex(), kBroadcast));
        // The peer's end is a packet socket inside the namespace, bound to peer0. Its address is
        // kept in peerAddr as the destination for sendto.
        peer = net.socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
        ASSERT_GE(peer, 0);
        sockaddr_ll ll{};
        ll.sll_family = AF_PACKET;
        ll.sll_protocol = htons(ETH_P_IP);
        ll.sll_ifindex = peerIndex(net.name(), "peer0");
        ll.sll_halen = 6;
        std::memcpy(ll.sll_addr, kBroadcast, 6);
        peerAddr = ll;
        ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&ll), sizeof ll), 0);
    }
    void TearDown() override
    {
        // peer is a bare descriptor that no Connection holds, so the fixture closes it itself.
        close(peer);
        buf.release();
    }
    PeerNet net;
    Connection c{nullptr, &eth0, -1};
    int peer = -1;
    sockaddr_ll peerAddr{};
    ioBuffer buf;
};

TEST_F(PacketSock, SentFrameArrivesAtThePeer)
{
    const std::string frame(300, 'f');
    // The 300 bytes go out as the payload, and the peer's recv returns exactly those 300 bytes
    // with no link header in front.
    EXPECT_EQ(c.rawSend(frame.data(), int(frame.size()), false), 300);
    pollfd p{peer, POLLIN, 0};
    // poll bounds the wait to 2 s, so a lost frame fails the test instead of hanging in recv.
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    char got[2048];
    EXPECT_EQ(recv(peer, got, sizeof got, 0), 300);
    EXPECT_EQ(std::string(got, 300), frame);
}

TEST_F(PacketSock, ReadGetsTheFrameOfThePeer)
{
    EXPECT_EQ(c.rawRead(buf, 0), 0);  // nothing yet, and no blocking
    const std::string frame(120, 'g');
    ASSERT_EQ(sendto(peer, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&peerAddr), sizeof peerAddr),
              120);
    // With 200 as the bound, the read waits for the peer's frame and returns its 120 payload
    // bytes.
    EXPECT_EQ(c.rawRead(buf, 200), 120);
    // buf.data and buf.length together describe the frame that was read.
    EXPECT_EQ(std::string(buf.data, size_t(buf.length)), frame);
}

TEST_F(PacketSock, MissingDeviceHasIndexZero)
{
    IFace none;
    none.name = "nosuch0";
    Connection n(nullptr, &none, -1);
    // An interface name the system does not know gives index 0, and so does a connection with no
    // interface at all.
    EXPECT_EQ(n.ifIndex(), 0);
    Connection noIface;
    EXPECT_EQ(noIface.ifIndex(), 0);
}
