// TLS reads through the session's read buffer: records that arrived
// together are all read without waiting for the socket again, records
// larger than the buffer pass by it, and what the client sent arrives whole
// and in order through both kinds of read.
#include "sock_harness.h"
#include "iobuffer.h"
#include "tcp.h"
#include "tls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

using namespace th;

namespace {

std::string pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char(seed + i * 7 + (i >> 8));
    return s;
}

struct ReadCase {
    const char* name;
    std::vector<size_t> records;  // plaintext per client write, in order
    int buffer;                   // the server's read buffer
    bool grow;                    // readInto (the connection's memory) or readRaw
};

constexpr int kUsbBuffer = 4 * (16384 + 256) + 64;  // the USB server's

const ReadCase kReadCases[] = {
    // Small records that all sit in the first socket read.
    {"SmallRecordsTogetherGrowing", {100, 100, 100}, kUsbBuffer, true},
    {"SmallRecordsTogetherCallerMemory", {100, 100, 100}, kUsbBuffer, false},
    // Full records, more of them than the buffer holds.
    {"FullRecordsBeyondTheBuffer", std::vector<size_t>(6, 16384), kUsbBuffer, false},
    // A buffer smaller than one record: record bodies pass by it.
    {"BufferSmallerThanARecord", {7, 16384, 3000, 16384}, 1000, false},
};

// The appliance's end (a TcpConnection after tlsAccept) and a plain
// OpenSSL client on the other end of a socket pair.
class TlsReadPair : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.make());
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        server.fd = sv[0];
        server.state = Connection::Connected;
        ctx = SSL_CTX_new(TLS_client_method());
        client = SSL_new(ctx);
        SSL_set_fd(client, sv[1]);
        std::thread hs([&] { server.ssl = tlsAccept(&server); });
        const int r = SSL_connect(client);
        hs.join();
        ASSERT_EQ(r, 1);
        ASSERT_NE(server.ssl, nullptr);
    }
    void TearDown() override
    {
        server.close();
        SSL_free(client);
        SSL_CTX_free(ctx);
        if (sv[1] >= 0)
            close(sv[1]);
    }

    CertRoot root;
    int sv[2] = {-1, -1};
    TcpConnection server{nullptr, nullptr, -1};
    SSL_CTX* ctx = nullptr;
    SSL* client = nullptr;
};

class TlsReadBuffer : public TlsReadPair, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(TlsReadBuffer, EverythingSentArrivesWithoutAStall)
{
    const ReadCase& c = GetParam();
    ASSERT_TRUE(tlsBufferReads(server.ssl, c.buffer));
    std::string sent;
    for (size_t i = 0; i < c.records.size(); ++i) {
        const std::string part = pattern(c.records[i], int(i));
        ASSERT_EQ(SSL_write(client, part.data(), int(part.size())), int(part.size()));
        sent += part;
    }
    // Every byte is on the socket before the first read: a read that waits
    // for the socket while the session holds bytes times out here.
    std::string got;
    ioBuffer owned;
    std::vector<char> mine(20000);
    while (got.size() < sent.size()) {
        int r;
        if (c.grow) {
            r = server.readInto(owned, 100);
            if (r > 0)
                got.append(owned.data, size_t(r));
        } else {
            r = server.readRaw(mine.data(), int(mine.size()), 100);
            if (r > 0)
                got.append(mine.data(), size_t(r));
        }
        ASSERT_GT(r, 0) << "after " << got.size() << " of " << sent.size() << " bytes";
    }
    EXPECT_TRUE(got == sent);
    EXPECT_FALSE(tlsReadPending(server.ssl));
    owned.release();
}

INSTANTIATE_TEST_SUITE_P(Records, TlsReadBuffer, ::testing::ValuesIn(kReadCases),
                         [](const ::testing::TestParamInfo<ReadCase>& i) {
                             return std::string(i.param.name);
                         });

// The client's close after its records: the records first, then the end.
class TlsReadClose : public TlsReadPair {};

TEST_F(TlsReadClose, RecordsBeforeACloseAreReadThenTheClose)
{
    ASSERT_TRUE(tlsBufferReads(server.ssl, 4096));
    ASSERT_EQ(SSL_write(client, "abc", 3), 3);
    ASSERT_EQ(SSL_write(client, "defg", 4), 4);
    ASSERT_EQ(SSL_shutdown(client), 0);
    std::string got;
    char b[64];
    int r;
    while ((r = server.readRaw(b, int(sizeof b), 100)) > 0)
        got.append(b, size_t(r));
    EXPECT_EQ(got, "abcdefg");
    EXPECT_EQ(r, kConnClosed);
}

}  // namespace
