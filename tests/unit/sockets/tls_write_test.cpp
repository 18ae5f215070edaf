// TLS writes through the record batch: what one write call hands over
// leaves in one socket write and arrives whole; what a failed write leaves
// held goes at close; key updates between and inside batches.
#include "sock_harness.h"
#include "tcp.h"
#include "tls.h"
#include "tls_io.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace th;

namespace {

std::string pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char(seed + i * 13 + (i >> 9));
    return s;
}

// A file of its own holding data, positioned at at (-1 when it cannot be
// made).
int unlinkedFile(const std::string& data, off_t at)
{
    char name[] = "/tmp/tlsfile-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0)
        return -1;
    unlink(name);
    if (::write(fd, data.data(), data.size()) != ssize_t(data.size()) || lseek(fd, at, SEEK_SET) != at) {
        close(fd);
        return -1;
    }
    return fd;
}

// Counts the writes that reach the socket under a session.
long countSocketWrites(BIO* b, int oper, const char*, size_t, int, long, int ret, size_t*)
{
    if (oper == (BIO_CB_WRITE | BIO_CB_RETURN) && ret > 0)
        ++*reinterpret_cast<int*>(BIO_get_callback_arg(b));
    return ret;
}

// The appliance's end (a TcpConnection after tlsAccept) and a plain
// OpenSSL client on the other end of a socket pair.
class TlsWrite : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(root.make()); }
    void TearDown() override
    {
        server.close();
        SSL_free(client);
        SSL_CTX_free(ctx);
        if (sv[1] >= 0)
            close(sv[1]);
    }
    void connectPair(int maxVersion = 0)
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        server.fd = sv[0];
        server.state = Connection::Connected;
        ctx = SSL_CTX_new(TLS_client_method());
        if (maxVersion)
            SSL_CTX_set_max_proto_version(ctx, maxVersion);
        client = SSL_new(ctx);
        SSL_set_fd(client, sv[1]);
        std::thread hs([&] { server.ssl = tlsAccept(&server); });
        const int r = SSL_connect(client);
        hs.join();
        ASSERT_EQ(r, 1);
        ASSERT_NE(server.ssl, nullptr);
        BIO* sock = BIO_next(SSL_get_wbio(server.ssl));
        ASSERT_NE(sock, nullptr);
        BIO_set_callback_arg(sock, reinterpret_cast<char*>(&socketWrites));
        BIO_set_callback_ex(sock, countSocketWrites);
    }
    // Exactly n bytes from the client's session, or what came before it
    // ended.
    std::string clientRead(size_t n)
    {
        std::string got(n, '\0');
        size_t at = 0;
        while (at < n) {
            const int r = SSL_read(client, &got[at], int(n - at));
            if (r <= 0)
                break;
            at += size_t(r);
        }
        got.resize(at);
        return got;
    }

    CertRoot root;
    int sv[2] = {-1, -1};
    TcpConnection server{nullptr, nullptr, -1};
    SSL_CTX* ctx = nullptr;
    SSL* client = nullptr;
    int socketWrites = 0;
};

struct FrameCase {
    const char* name;
    int maxVersion;
    size_t length;
    int socketWrites;  // 0: fewer than one per record
};
inline void PrintTo(const FrameCase& c, std::ostream* os)
{
    *os << c.name;
}

class TlsWriteFrames : public TlsWrite, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(TlsWriteFrames, OneCallLeavesTogetherAndArrivesWhole)
{
    const FrameCase& fc = GetParam();
    connectPair(fc.maxVersion);
    const std::string data = pattern(fc.length, 3);
    // Nothing waits on the appliance's side once the call is back: the
    // client reads it all without another call there.
    std::string got;
    std::thread reader([&] { got = clientRead(data.size()); });
    EXPECT_EQ(server.write(data.data(), int(data.size()), 1000, false), int(data.size()));
    reader.join();
    EXPECT_EQ(server.bytesSent, int(data.size()));
    EXPECT_TRUE(got == data);
    const int records = int((fc.length + 16383) / 16384);
    if (fc.socketWrites)
        EXPECT_EQ(socketWrites, fc.socketWrites);
    else
        EXPECT_LT(socketWrites, records);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, TlsWriteFrames,
    ::testing::Values(FrameCase{"OneByte", 0, 1, 1}, FrameCase{"FullRecord", 0, 16384, 1},
                      // A 64 KiB frame and its reply header: five records.
                      FrameCase{"Frame64KiB", 0, 65536 + 20, 1}, FrameCase{"Frame64KiBTls12", TLS1_2_VERSION, 65536 + 20, 1},
                      FrameCase{"OneMebibyte", 0, 1 << 20, 0}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(TlsWrite, SmallSocketBufferStillDeliversEverything)
{
    connectPair();
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string data = pattern(3 << 20, 5);
    std::string got;
    std::thread reader([&] { got = clientRead(data.size() + 1); });
    std::vector<iovec> iov;
    for (size_t at = 0; at < data.size(); at += 100000)
        iov.push_back({const_cast<char*>(data.data()) + at, std::min<size_t>(100000, data.size() - at)});
    EXPECT_EQ(server.writev(iov.data(), int(iov.size())), int(data.size()));
    server.close();
    reader.join();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

TEST_F(TlsWrite, CloseSendsWhatAFailedWriteLeftHeld)
{
    connectPair();
    // The client reads nothing yet: the write runs out of time with
    // records taken and not all sent.
    const std::string data = pattern(8 << 20, 7);
    EXPECT_EQ(server.write(data.data(), int(data.size()), 20, false), -2);
    const int taken = server.bytesSent;
    ASSERT_GT(taken, 0);
    std::atomic<size_t> progress{0};
    std::string got;
    std::thread reader([&] {
        char buf[16384];
        int r;
        while ((r = SSL_read(client, buf, sizeof buf)) > 0) {
            got.append(buf, size_t(r));
            progress = got.size();
        }
    });
    // Room again before the close.
    for (int i = 0; i < 1000 && progress.load() == 0; ++i)
        usleep(10000);
    server.close();
    reader.join();
    EXPECT_EQ(got.size(), size_t(taken));
    EXPECT_TRUE(got == data.substr(0, size_t(taken)));
}

TEST_F(TlsWrite, AFileLeavesInFullRecordsFromItsPosition)
{
    connectPair();
    const std::string data = pattern(5 * 16384 + 777 + 1000, 9);
    const int fd = unlinkedFile(data, 1000);
    ASSERT_GE(fd, 0);
    std::string got;
    std::thread reader([&] { got = clientRead(data.size() - 1000); });
    EXPECT_TRUE(server.sendFile(fd, 500));
    reader.join();
    close(fd);
    EXPECT_TRUE(got == data.substr(1000));
    EXPECT_EQ(server.bytesSent, int(data.size() - 1000));
    // One socket write per full record and one for the rest.
    EXPECT_EQ(socketWrites, 6);
}

TEST_F(TlsWrite, AHeadThenTheAnnouncedLengthOfAFile)
{
    connectPair();
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n";
    const std::string data = pattern(3 * 16384, 4);
    const int fd = unlinkedFile(data, 0);
    ASSERT_GE(fd, 0);
    std::string got;
    std::thread reader([&] { got = clientRead(head.size() + 40000); });
    // The file grew past the length its head announced: the rest stays.
    EXPECT_TRUE(server.sendFile(fd, 500, head.data(), int(head.size()), 40000));
    reader.join();
    close(fd);
    EXPECT_TRUE(got == head + data.substr(0, 40000));
    EXPECT_EQ(server.bytesSent, int(head.size() + 40000));
}

// Who asks for new keys, and when.
struct KeyUpdateCase {
    const char* name;
    bool byServer;     // else the client asks
    bool insideBatch;  // a second update of the server's between the
                       // records of one batch
};
inline void PrintTo(const KeyUpdateCase& c, std::ostream* os)
{
    *os << c.name;
}

class TlsWriteKeyUpdate : public TlsWrite, public ::testing::WithParamInterface<KeyUpdateCase> {};

TEST_P(TlsWriteKeyUpdate, FramesArriveAcrossTheNewKeys)
{
    const KeyUpdateCase& kc = GetParam();
    connectPair();
    ASSERT_EQ(SSL_version(server.ssl), TLS1_3_VERSION);
    const std::string first = pattern(65536 + 20, 11), second = pattern(65536 + 20, 12);
    EXPECT_EQ(server.write(first.data(), int(first.size()), 500, false), int(first.size()));
    EXPECT_TRUE(clientRead(first.size()) == first);

    if (kc.byServer) {
        ASSERT_EQ(SSL_key_update(server.ssl, SSL_KEY_UPDATE_REQUESTED), 1);
    } else {
        ASSERT_EQ(SSL_key_update(client, SSL_KEY_UPDATE_REQUESTED), 1);
        ASSERT_EQ(SSL_write(client, "ping", 4), 4);
        char ping[4];
        ASSERT_EQ(server.readRaw(ping, sizeof ping, 500), 4);
    }
    if (kc.insideBatch) {
        // Records held, then the update message behind them, then more
        // records under the new keys: the session's flush for the update
        // sends what was held first.
        TlsWriteBatch batch(server.ssl);
        ASSERT_EQ(SSL_write(server.ssl, second.data(), 30000), 16384);
        ASSERT_EQ(SSL_write(server.ssl, second.data() + 16384, 30000 - 16384), 30000 - 16384);
        EXPECT_GT(tlsHeldBytes(server.ssl), size_t(30000));
        ASSERT_EQ(SSL_key_update(server.ssl, SSL_KEY_UPDATE_NOT_REQUESTED), 1);
        size_t at = 30000;
        while (at < second.size()) {
            const int r = SSL_write(server.ssl, second.data() + at, int(second.size() - at));
            ASSERT_GT(r, 0);
            at += size_t(r);
        }
        EXPECT_EQ(tlsSendHeld(server.ssl), 1);
        EXPECT_EQ(tlsHeldBytes(server.ssl), size_t(0));
    } else {
        EXPECT_EQ(server.write(second.data(), int(second.size()), 500, false), int(second.size()));
    }
    EXPECT_TRUE(clientRead(second.size()) == second);

    // Both ways still work: the client's answer to a requested update,
    // then a frame back.
    ASSERT_EQ(SSL_write(client, "pong", 4), 4);
    char pong[5] = {};
    ASSERT_EQ(server.readRaw(pong, 4, 500), 4);
    EXPECT_STREQ(pong, "pong");
    EXPECT_EQ(server.write(first.data(), int(first.size()), 500, false), int(first.size()));
    EXPECT_TRUE(clientRead(first.size()) == first);
}

INSTANTIATE_TEST_SUITE_P(Who, TlsWriteKeyUpdate,
                         ::testing::Values(KeyUpdateCase{"ServerBetweenFrames", true, false},
                                           KeyUpdateCase{"ClientRequestsTheServersToo", false, false},
                                           KeyUpdateCase{"ServerInsideOneBatch", true, true}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
