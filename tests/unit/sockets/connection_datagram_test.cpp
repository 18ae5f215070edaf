// Datagrams: one per read, the sender as peer, whole sends.
#include "connection.h"
#include "iobuffer.h"
#include "sock_harness.h"

#include <gtest/gtest.h>
#include <ostream>
#include <fstream>

using namespace th;

namespace {
// A datagram of n bytes from a fresh socket of the test to port.
void sendTo(int port, int n)
{
    std::string d(size_t(n), 'd');
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    IpAddr to(127, 0, 0, 1);
    // IpAddr keeps its port in network byte order, so the caller's host-order port goes through
    // htons.
    to.port = htons(uint16_t(port));
    sendto(s, d.data(), d.size(), 0, to.sockAddr(), to.sockLen());
    close(s);
}
}  // namespace

class Datagram : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Port 0 lets the kernel pick a free port; with true the socket takes the wildcard
        // address, and -1 means no VLAN row.
        ASSERT_TRUE(c.socket(AF_INET, SOCK_DGRAM));
        ASSERT_TRUE(c.bind(0, true, -1));
        // The port is read back from c.local, in network byte order, so each test sends to the
        // socket it has just bound.
        port = ntohs(c.local.port);
    }
    // recvDatagram may leave memory in buf, so it is released after every test.
    void TearDown() override { buf.release(); }
    Connection c;
    ioBuffer buf;
    int port = 0;
};

struct SizeCase {
    int size;
    int expected;
};
// Test names show the case, not its bytes.
inline void PrintTo(const SizeCase& c, std::ostream* os)
{
    *os << c.size;
}

class DatagramSizes : public Datagram, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(DatagramSizes, OneDatagramOrRefusedWhenItFillsTheBuffer)
{
    sendTo(port, GetParam().size);
    // The second argument bounds the wait. The result is the datagram's length, or -1 when the
    // datagram is refused or nothing arrives.
    EXPECT_EQ(c.recvDatagram(buf, 100), GetParam().expected);
    // When a datagram is refused, the test expects buf to be left fully empty: no base and zero
    // capacity, not just zero length.
    if (GetParam().expected < 0) {
        EXPECT_EQ(buf.base, nullptr);
        EXPECT_EQ(buf.capacity, 0);
    } else {
        EXPECT_EQ(buf.length, GetParam().size);
    }
}

// 3999 and 4000 bracket the limit: 3999 bytes are read whole and 4000 give -1. 1500 and 1 are
// ordinary sizes. The generated names read like B4000.
INSTANTIATE_TEST_SUITE_P(Bytes, DatagramSizes,
                         ::testing::Values(SizeCase{4000, -1}, SizeCase{3999, 3999}, SizeCase{1500, 1500},
                                           SizeCase{1, 1}),
                         [](const auto& i) { return "B" + std::to_string(i.param.size); });

TEST_F(Datagram, NothingComingReleasesTheBuffer)
{
    // With nothing sent, the wait ends with -1 and the test expects buf to end up released.
    EXPECT_EQ(c.recvDatagram(buf, 5), -1);
    EXPECT_EQ(buf.base, nullptr);
}

TEST_F(Datagram, BufferWithoutRoomIsRenewed)
{
    ASSERT_TRUE(buf.reserve(4000));
    // With capacity 4000 and length 3000 there are 1000 bytes free, below the 1500 the case needs.
    buf.length = 3000;  // less than 1500 bytes free
    sendTo(port, 1400);
    EXPECT_EQ(c.recvDatagram(buf, 100), 1400);
    // The 1400-byte datagram is read and capacity is still 4000, so the buffer is renewed at its
    // old size rather than grown.
    EXPECT_EQ(buf.capacity, 4000);
}

TEST_F(Datagram, SenderBecomesThePeer)
{
    Peer sender;
    // socat sends the 5 bytes of "hello" from the fixed source port 40001, so the test can check
    // that recvDatagram records the sender in c.peer.
    ASSERT_TRUE(sender.start({"socat", "-u", "SYSTEM:printf hello",
                              "UDP-SENDTO:127.0.0.1:" + std::to_string(port) + ",sourceport=40001"}));
    EXPECT_EQ(c.recvDatagram(buf, 300), 5);
    EXPECT_EQ(std::string(buf.data, 5), "hello");
    EXPECT_EQ(ntohs(c.peer.port), 40001);
    EXPECT_EQ(c.peer, IpAddr(127, 0, 0, 1));
}

TEST_F(Datagram, ConnectedSocketReadsItsDatagram)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    IpAddr me(127, 0, 0, 1);
    // The test's own socket is bound to loopback port 0, and getsockname then fills in the port
    // the kernel chose.
    ASSERT_EQ(bind(s, me.sockAddr(), me.sockLen()), 0);
    socklen_t len = sizeof me;
    getsockname(s, me.sockAddr(), &len);
    // That address becomes c.peer before connect, so the already bound datagram socket is
    // connected to it.
    c.peer = me;
    ASSERT_TRUE(c.connect(0));
    EXPECT_EQ(c.state, Connection::Connected);
    IpAddr to(127, 0, 0, 1);
    to.port = htons(uint16_t(port));
    sendto(s, "abc", 3, 0, to.sockAddr(), to.sockLen());
    EXPECT_EQ(c.recvDatagram(buf, 100), 3);
    // The reply goes over the connected socket with no address given, and recv on s gets the three
    // bytes back.
    EXPECT_EQ(c.sendDatagram("xyz", 3, true), 3);
    char back[8];
    EXPECT_EQ(recv(s, back, sizeof back, 0), 3);
    close(s);
}

TEST_F(Datagram, SendOnceReachesAReceiver)
{
    char dir[] = "/tmp/dgram-XXXXXX";
    // mkdtemp replaces the X characters in place, so dir holds the real directory name afterwards.
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/got";
    Peer receiver;
    ASSERT_TRUE(receiver.start({"socat", "-u", "UDP-RECV:7400,bind=127.0.0.1", "CREATE:" + file}));
    // The send waits until the receiver has port 7400 bound, because a datagram sent to a port
    // nobody has bound is dropped.
    ASSERT_TRUE(receiver.waitUdp(7400));
    c.peer = IpAddr(127, 0, 0, 1);
    c.peer.port = htons(7400);
    EXPECT_EQ(c.sendDatagram("datagram", 8, true), 8);
    std::string got;
    // socat writes the file on its own schedule, so the file is read up to 200 times at 10 ms,
    // about 2 s, until the 8 bytes appear.
    for (int i = 0; i < 200 && got.size() < 8; ++i) {
        usleep(10000);
        std::ifstream f(file);
        std::getline(f, got);
    }
    EXPECT_EQ(got, "datagram");
    receiver.stop();
    sh(std::string("rm -rf ") + dir);
}

TEST_F(Datagram, SendToNowhereIsAnErrorNumber)
{
    Connection v6;
    ASSERT_TRUE(v6.socket(AF_INET, SOCK_DGRAM));
    // An IPv6 peer on an AF_INET socket: the test expects sendDatagram to report the failed send
    // as a negative number.
    v6.peer = IpAddr("2001:db8::99");
    v6.peer.port = htons(9);
    EXPECT_LT(v6.sendDatagram("x", 1, false), 0);
}
