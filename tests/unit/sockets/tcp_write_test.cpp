// Plain TCP writes and file sends.
#include "sock_harness.h"
#include "tcp.h"
#include "tcp_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fstream>
#include <random>
#include <thread>

using namespace th;

class TcpConnWrite : public ::testing::Test {
protected:
    void SetUp() override
    {
        other = tcpPair(c);
        ASSERT_GE(other, 0);
        // Small send and receive buffers mean the large writes below cannot fit, so they stop part
        // way.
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

// A non-blocking write with true as its last argument returns the bytes that went, more than 0 but
// fewer than the 4 MiB, and bytesSent counts exactly those.
TEST_F(TcpConnWrite, OnceOnAFullBufferReturnsWhatWent)
{
    ASSERT_TRUE(c.setNonBlocking());
    std::string big(4 << 20, 'x');
    int n = c.write(big.data(), int(big.size()), 100, true);
    EXPECT_GT(n, 0);
    EXPECT_LT(n, int(big.size()));
    EXPECT_EQ(c.bytesSent, n);
}

// writev over two 2 MiB buffers likewise returns a partial count, which is added to bytesSent.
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
    // After the reset, writing 100000 bytes must fail with -4 and leave condition at Broken.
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
    // Fixed-seed random bytes make any reordered or lost byte show up in the comparison.
    std::mt19937 rng(7);
    for (auto& ch : data)
        ch = char(rng());
    std::ofstream(src, std::ios::binary).write(data.data(), std::streamsize(data.size()));

    Peer sink;
    // socat listens on 7301 and copies all it receives into dst. waitTcp holds the connect back
    // until the listener is up.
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
    // Closing gives socat its end of input, so it writes dst out and exits within the 5000 wait.
    c.close();
    EXPECT_GE(sink.wait(5000), 0);
    std::ifstream in(dst, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    // bytesSent must match the whole megabyte that sendFile sent.
    EXPECT_EQ(c.bytesSent, int(data.size()));
    sh(std::string("rm -rf ") + dir);
}

// Where the bytes come from and how the socket takes them.
struct SendFileCase {
    const char* name;
    bool pipe;         // a pipe instead of a file (no page cache to send from)
    off_t start;       // the file's position before the send
    bool nonBlocking;  // a socket that fills up and is waited for
    long long length;  // the bytes announced (-1: to the end)
    bool whole;        // the send succeeds
};

// A response head sent ahead of the file.
const std::string kFileHead = "HTTP/1.1 200 OK\r\nContent-Type: text/css\r\n\r\n";

class TcpConnSendFileFrom : public ::testing::TestWithParam<SendFileCase> {
protected:
    void SetUp() override
    {
        other = tcpPair(c);
        ASSERT_GE(other, 0);
        // Room for a few segments only, so that the socket fills up.
        int room = 65536;
        setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        setsockopt(other, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    void TearDown() override { close(other); }
    TcpConnection c;
    int other = -1;
};

TEST_P(TcpConnSendFileFrom, TheRestArrivesByteForByte)
{
    const SendFileCase& sc = GetParam();
    std::string data(3 << 20, 0);
    std::mt19937 rng(11);
    for (auto& ch : data)
        ch = char(rng());
    int fd = -1;
    std::thread feeder;
    // The pipe is fed 64 KiB at a time by its own thread, and closing the write end gives sendFile
    // its end of input. The start field is not applied to pipes, and every pipe case uses 0.
    if (sc.pipe) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        fd = p[0];
        feeder = std::thread([&data, w = p[1]] {
            for (size_t at = 0; at < data.size();) {
                const ssize_t n = ::write(w, data.data() + at, std::min<size_t>(65536, data.size() - at));
                if (n <= 0)
                    break;
                at += size_t(n);
            }
            close(w);
        });
    } else {
        char name[] = "/tmp/sendfile-XXXXXX";
        fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        // Unlinked at once, the temporary file lives only as long as fd.
        unlink(name);
        ASSERT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
        // The file is left at start, and the expected bytes begin there, so sendFile must send
        // from the current position.
        ASSERT_EQ(lseek(fd, sc.start, SEEK_SET), sc.start);
    }
    if (sc.nonBlocking) {
        ASSERT_TRUE(c.setNonBlocking());
    }
    std::string got;
    // The reader runs until end of input, which comes only after c.close below.
    std::thread sink([&] {
        char buf[65536];
        ssize_t n;
        // A slow reader: the sender keeps finding the socket full.
        while ((n = ::read(other, buf, sizeof buf)) > 0) {
            got.append(buf, size_t(n));
            if (sc.nonBlocking)
                usleep(1000);
        }
    });
    // Sends the head and then the file with a wait of 500. whole decides whether this must succeed
    // or must fail with Broken.
    EXPECT_EQ(c.sendFile(fd, 500, kFileHead.data(), int(kFileHead.size()), sc.length), sc.whole);
    if (!sc.whole) {
        EXPECT_EQ(c.condition, Connection::Broken);
    }
    // Corked while the file went, open again after it: the next answer on
    // the connection is not held back.
    int corked = -1;
    socklen_t corkedLength = sizeof corked;
    // TCP_CORK read back after the send must be 0.
    ASSERT_EQ(getsockopt(c.fd, IPPROTO_TCP, TCP_CORK, &corked, &corkedLength), 0);
    EXPECT_EQ(corked, 0);
    c.close();
    sink.join();
    if (feeder.joinable())
        feeder.join();
    close(fd);
    // Example: FileLongerThanAnnounced expects the head plus the first 40000 bytes.
    // FileShorterThanAnnounced announces 10 bytes more than the 3 MiB there are, so want stays the
    // head plus all 3 MiB, and those bytes still arrive before the send fails.
    std::string want = kFileHead + data.substr(size_t(sc.start));
    if (sc.length >= 0)
        want.resize(std::min(want.size(), kFileHead.size() + size_t(sc.length)));
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    // bytesSent includes the head as well as the file bytes.
    EXPECT_EQ(c.bytesSent, int(want.size()));
}

INSTANTIATE_TEST_SUITE_P(Sources, TcpConnSendFileFrom,
                         ::testing::Values(SendFileCase{"FileFromItsPosition", false, 12345, false, -1, true},
                                           SendFileCase{"FileToAFullSocket", false, 0, true, -1, true},
                                           SendFileCase{"Pipe", true, 0, false, -1, true},
                                           SendFileCase{"PipeToAFullSocket", true, 0, true, -1, true},
                                           // A file that grew after its length was announced: the
                                           // announced bytes only, or the next answer is off.
                                           SendFileCase{"FileLongerThanAnnounced", false, 0, false, 40000, true},
                                           SendFileCase{"FileLongerThanAnnouncedToAFullSocket", false, 0, true,
                                                        (2 << 20) + 7, true},
                                           SendFileCase{"FileExactlyAsAnnounced", false, 100, false,
                                                        (3 << 20) - 100, true},
                                           // A file that shrank: what is there, then a broken
                                           // connection rather than an answer short of its length.
                                           SendFileCase{"FileShorterThanAnnounced", false, 0, false,
                                                        (3 << 20) + 10, false},
                                           SendFileCase{"PipeShorterThanAnnounced", true, 0, false, (3 << 20) + 1,
                                                        false}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(TcpConnSendFile, AFileToAClosedPeerFails)
{
    TcpConnection c;
    int other = tcpPair(c);
    ASSERT_GE(other, 0);
    // The peer resets the connection before the send, so sendFile must fail on its 1 MiB file and
    // leave condition at Broken.
    linger lg{1, 0};
    setsockopt(other, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(other);
    usleep(20000);
    char name[] = "/tmp/sendfile-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    unlink(name);
    std::string data(1 << 20, 'q');
    ASSERT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
    lseek(fd, 0, SEEK_SET);
    EXPECT_FALSE(c.sendFile(fd, 100));
    EXPECT_EQ(c.condition, Connection::Broken);
    close(fd);
}
