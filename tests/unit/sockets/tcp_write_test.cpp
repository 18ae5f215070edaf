// Plain TCP writes and file sends.
#include "sock_harness.h"
#include "tcp.h"
#include "tcp_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <random>

using namespace th;

class TcpConnWrite : public ::testing::Test {
protected:
    void SetUp() override
    {
        other = tcpPair(c);
        ASSERT_GE(other, 0);
        int small = 4096;
        setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(other, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    void TearDown() override
    {
        if (other >= 0)
            close(other);
    }
    TcpConnection c;
    int other = -1;
};

TEST_F(TcpConnWrite, OnceOnAFullBufferReturnsWhatWent)
{
    ASSERT_TRUE(c.setNonBlocking());
    std::string big(4 << 20, 'x');
    int n = c.write(big.data(), int(big.size()), 100, true);
    EXPECT_GT(n, 0);
    EXPECT_LT(n, int(big.size()));
    EXPECT_EQ(c.bytesSent, n);
}

TEST_F(TcpConnWrite, WritevReturnsAPartialCount)
{
    ASSERT_TRUE(c.setNonBlocking());
    std::string a(2 << 20, 'a'), b(2 << 20, 'b');
    iovec iov[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
    int n = c.writev(iov, 2);
    EXPECT_GT(n, 0);
    EXPECT_LT(n, int(a.size() + b.size()));
    EXPECT_EQ(c.bytesSent, n);
}

TEST_F(TcpConnWrite, WriteToAResetPeerIsBroken)
{
    linger lg{1, 0};
    setsockopt(other, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(other);
    other = -1;
    usleep(20000);
    std::string data(100000, 'z');
    EXPECT_EQ(c.write(data.data(), int(data.size()), 100, false), -4);
    EXPECT_EQ(c.condition, Connection::Broken);
}

TEST(TcpConnSendFile, MegabyteArrivesByteForByte)
{
    char dir[] = "/tmp/sendfile-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string src = std::string(dir) + "/src", dst = std::string(dir) + "/dst";
    std::string data(1 << 20, 0);
    std::mt19937 rng(7);
    for (auto& ch : data)
        ch = char(rng());
    std::ofstream(src, std::ios::binary).write(data.data(), std::streamsize(data.size()));

    Peer sink;
    ASSERT_TRUE(sink.start({"socat", "-u", "TCP-LISTEN:7301,bind=127.0.0.1,reuseaddr", "CREATE:" + dst}));
    ASSERT_TRUE(sink.waitTcp(7301));
    TcpConnection c;
    ASSERT_TRUE(c.socket(AF_INET, SOCK_STREAM));
    c.peer = IpAddr(127, 0, 0, 1);
    c.peer.port = htons(7301);
    ASSERT_TRUE(c.connect(100, false, nullptr));
    int fd = open(src.c_str(), O_RDONLY);
    EXPECT_TRUE(c.sendFile(fd));
    close(fd);
    c.close();
    EXPECT_GE(sink.wait(5000), 0);
    std::ifstream in(dst, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_EQ(c.bytesSent, int(data.size()));
    sh(std::string("rm -rf ") + dir);
}
