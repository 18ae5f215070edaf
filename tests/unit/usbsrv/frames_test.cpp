// The frame writer: whole frames in one write, within the limit, one TLS
// record per frame.
#include "client_fixture.h"
#include "frames.h"
#include <gtest/gtest.h>
#include <signal.h>

using namespace usbt;

namespace {

struct Pair {
    Pair()
    {
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        conn.fd = sv[0];
        conn.state = Connection::Connected;
    }
    ~Pair()
    {
        conn.close();
        if (sv[1] >= 0)
            close(sv[1]);
    }
    int sv[2];
    TcpConnection conn{nullptr, nullptr, -1};
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(seed + i * 7);
    return v;
}

TEST(usbsrv_frames, PiecesArriveInOrderAcrossPartialWrites)
{
    Pair p;
    int small = 4096;
    setsockopt(p.sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    auto a = pattern(24, 1), b = pattern(300000, 2), c = pattern(1000, 3);
    iovec iov[3] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};
    std::vector<uint8_t> got;
    std::thread reader([&] {
        uint8_t buf[8192];
        ssize_t n;
        while ((n = read(p.sv[1], buf, sizeof buf)) > 0)
            got.insert(got.end(), buf, buf + n);
    });
    EXPECT_EQ(writeFrame(&p.conn, iov, 3), 0);
    shutdown(p.sv[0], SHUT_WR);
    reader.join();
    std::vector<uint8_t> want = a;
    want.insert(want.end(), b.begin(), b.end());
    want.insert(want.end(), c.begin(), c.end());
    EXPECT_TRUE(got == want);
    EXPECT_EQ(p.conn.bytesSent, int(want.size()));
}

TEST(usbsrv_frames, PeerThatNeverReadsFailsAfterTheLimit)
{
    Pair p;
    auto big = pattern(4 << 20, 4);
    iovec iov{big.data(), big.size()};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(writeFrame(&p.conn, &iov, 1, 300), -1);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 3000);
}

TEST(usbsrv_frames, ClosedPeerFailsWithoutSignal)
{
    Pair p;
    close(p.sv[1]);
    p.sv[1] = -1;
    auto a = pattern(100, 5);
    iovec iov{a.data(), a.size()};
    EXPECT_EQ(writeFrame(&p.conn, &iov, 1), -1);
}

TEST(usbsrv_frames, NoConnectionOrTooManyPiecesFail)
{
    iovec iov{nullptr, 0};
    EXPECT_EQ(writeFrame(static_cast<TcpConnection*>(nullptr), &iov, 1), -1);
    Pair p;
    std::vector<iovec> many(40, iovec{nullptr, 0});
    EXPECT_EQ(writeFrame(&p.conn, many.data(), int(many.size())), -1);
}

// A TLS session over a socket pair: the server end whose frames are
// written, the client end that reads them.
class usbsrv_tls_frames : public ::testing::Test {
protected:
    void SetUp() override
    {
        certRoot();
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        server.fd = sv[0];
        server.state = Connection::Connected;
        client = std::make_unique<Peer>(sv[1]);
        std::thread hs([&] { server.ssl = tlsAccept(&server); });
        ASSERT_TRUE(client->handshake());
        hs.join();
        ASSERT_NE(server.ssl, nullptr);
    }
    void TearDown() override
    {
        server.close();
        client.reset();
    }

    int sv[2] = {-1, -1};
    TcpConnection server{nullptr, nullptr, -1};
    std::unique_ptr<Peer> client;
};

TEST_F(usbsrv_tls_frames, TlsFrameIsOneRecord)
{
    auto head = pattern(24, 6), body = pattern(6000, 7), tail = pattern(16, 8);
    iovec iov[3] = {{head.data(), head.size()}, {body.data(), body.size()}, {tail.data(), tail.size()}};
    ASSERT_EQ(writeFrame(&server, iov, 3), 0);
    // One record yields the whole frame in one read; a record per piece
    // would give the header alone first.
    std::vector<uint8_t> buf(16384);
    int n = SSL_read(client->conn().ssl, buf.data(), int(buf.size()));
    EXPECT_EQ(n, 24 + 6000 + 16);
}

bool neverGiveUp(ioFile*)
{
    return false;
}

TEST_F(usbsrv_tls_frames, TlsFrameInShortWaitsArrivesWholeWhenThePeerReadsLate)
{
    // The owner's writes wait in short steps; the records of a frame the
    // session took must still leave when a step ends while they wait for
    // room, not stay behind once all are taken.
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    auto head = pattern(20, 9), body = pattern(65536, 10);
    iovec iov[2] = {{head.data(), head.size()}, {body.data(), body.size()}};
    std::vector<uint8_t> got(head.size() + body.size());
    size_t n = 0;
    std::thread reader([&] {
        // Later than one step of the writer's wait.
        usleep(300000);
        n = client->recv(got.data(), got.size(), 1000);
    });
    EXPECT_EQ(writeFrame(&server, iov, 2, 5000, neverGiveUp, nullptr), 0);
    reader.join();
    EXPECT_EQ(n, got.size());
    std::vector<uint8_t> want = head;
    want.insert(want.end(), body.begin(), body.end());
    EXPECT_TRUE(got == want);
}

}  // namespace
