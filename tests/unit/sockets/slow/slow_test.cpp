// Cases that wait for the appliance's own limits (tens of seconds).
#include "connection.h"
#include "iface.h"
#include "sock_harness.h"
#include "tcp.h"
#include "tcp_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

using namespace th;
using Clock = std::chrono::steady_clock;

namespace {
// Whole seconds are truncated, so the checks below allow a few seconds either side of the limit.
int64_t secondsSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t).count();
}
}  // namespace

// socat connects but sends nothing for 30 s. accept must give up with null between 19 and 23 s,
// well before the client would end on its own.
TEST(TlsServerSlow, SilentClientIsDroppedAfterTwentySeconds)
{
    CertRoot root;
    ASSERT_TRUE(root.make());
    TcpConnection l;
    ASSERT_TRUE(l.socket(AF_INET, SOCK_STREAM));
    ASSERT_TRUE(l.bind(9443, true, -1));
    ASSERT_TRUE(l.listen(8));
    Peer silent;
    ASSERT_TRUE(silent.start({"socat", "-u", "SYSTEM:sleep 30", "TCP:127.0.0.1:9443"}));
    auto t0 = Clock::now();
    std::unique_ptr<TcpConnection> c(l.accept(true));
    EXPECT_EQ(c, nullptr);
    EXPECT_GE(secondsSince(t0), 19);
    EXPECT_LE(secondsSince(t0), 23);
}

// Nothing on the listener ever accepts or answers, so the connect must fail between 19 and 23 s.
// The bound comes from the connection itself, not from the 300 passed in.
TEST(TlsClientSlow, ServerThatNeverSpeaksFailsWithinTheLimit)
{
    CertRoot root;
    ASSERT_TRUE(root.make());
    uint16_t port = 0;
    int l = loopListener(&port);  // the kernel completes the TCP handshake
    ASSERT_GE(l, 0);
    TcpConnection c;
    ASSERT_TRUE(c.socket(AF_INET, SOCK_STREAM));
    c.peer = IpAddr(127, 0, 0, 1);
    c.peer.port = htons(port);
    auto t0 = Clock::now();
    EXPECT_FALSE(c.connect(300, true, "peer.test"));
    EXPECT_GE(secondsSince(t0), 19);
    EXPECT_LE(secondsSince(t0), 23);
    close(l);
}

// The network comes up without an interface address, so joinGroup keeps retrying and must give up
// between 9 and 12 s.
TEST(McastJoinSlow, NoInterfaceAddressGivesUpAfterTwentyOneTries)
{
    PeerNet net;
    ASSERT_TRUE(net.up(false));
    eth0.name = ethFace;
    ASSERT_TRUE(eth0.fd >= 0 || eth0.openSocket());
    Connection c(nullptr, &eth0, -1);
    ASSERT_TRUE(c.socket(AF_INET, SOCK_DGRAM));
    auto t0 = Clock::now();
    EXPECT_FALSE(c.joinGroup(5353, IpAddr(224, 0, 0, 251), false));
    EXPECT_GE(secondsSince(t0), 9);
    EXPECT_LE(secondsSince(t0), 12);
}
