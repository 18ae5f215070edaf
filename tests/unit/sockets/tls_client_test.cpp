// The appliance as TLS client: chain and name checks against openssl
// s_server, bounded handshakes and reads, and data both ways.
#include "iobuffer.h"
#include "sock_harness.h"
#include "tcp.h"
#include "tcp_test_util.h"
#include "tls.h"

#include <gtest/gtest.h>
#include <ostream>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <thread>

using namespace th;

namespace {
constexpr int kPort = 4433;

// Opens an IPv4 stream socket and connects to addr:port, storing the port in network byte order.
// host is the name or address the server's certificate is checked against. Returns false when the
// socket cannot be created or the connect fails.
bool connectTo(TcpConnection& c, const IpAddr& addr, int port, const char* host)
{
    if (!c.socket(AF_INET, SOCK_STREAM))
        return false;
    c.peer = addr;
    c.peer.port = htons(uint16_t(port));
    return c.connect(300, true, host);
}
}  // namespace

class TlsClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.make());
        ASSERT_EQ(sh("ip addr replace 198.18.0.1/32 dev lo"), 0);
    }
    // An s_server presenting the named pair of the shared set.
    void server(const std::string& pair, const std::vector<std::string>& extra = {})
    {
        // pair names a file pair of the shared set, so "peer" becomes peer.pem and peer.key. Any
        // extra options go after these.
        std::vector<std::string> argv = {"openssl", "s_server", "-accept", "198.18.0.1:" + std::to_string(kPort),
                                         "-cert", CertRoot::file(pair + ".pem"), "-key", CertRoot::file(pair + ".key")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ASSERT_TRUE(srv.start(argv));
        // Waits for the listening port, so the client never connects before s_server is ready.
        ASSERT_TRUE(srv.waitTcp(kPort));
    }
    CertRoot root;
    Peer srv;
};

struct ClientCase {
    const char* name;
    const char* serverPair;
    const char* expected;  // name or address the client asks for
    bool connected;
};
// Test names show the case, not its bytes.
inline void PrintTo(const ClientCase& c, std::ostream* os)
{
    *os << c.name;
}

class TlsClientChecks : public TlsClient, public ::testing::WithParamInterface<ClientCase> {};

// A verified connection holds its session and a zero tlsResult; a refused one keeps no session.
TEST_P(TlsClientChecks, ServerIsTheOneConfigured)
{
    const ClientCase& cc = GetParam();
    server(cc.serverPair);
    TcpConnection c;
    bool ok = connectTo(c, IpAddr(198, 18, 0, 1), kPort, cc.expected);
    EXPECT_EQ(ok, cc.connected) << srv.output();
    if (cc.connected) {
        EXPECT_NE(c.ssl, nullptr);
        EXPECT_EQ(c.tlsResult, 0);
    } else {
        EXPECT_EQ(c.ssl, nullptr);
    }
}

// The peer certificate is accepted for both peer.test and 198.18.0.1. rogue fails on its issuer,
// and other fails on the name or the address.
INSTANTIATE_TEST_SUITE_P(Verification, TlsClientChecks,
                         ::testing::Values(ClientCase{"TrustedAndNamed", "peer", "peer.test", true},
                                           ClientCase{"UnknownCa", "rogue", "peer.test", false},
                                           ClientCase{"OtherName", "other", "peer.test", false},
                                           ClientCase{"AddressLiteral", "peer", "198.18.0.1", true},
                                           ClientCase{"AddressNotInCertificate", "other", "198.18.0.1", false}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(TlsClient, NameMismatchIsTheVerificationResult)
{
    server("other");
    TcpConnection c;
    EXPECT_FALSE(connectTo(c, IpAddr(198, 18, 0, 1), kPort, "peer.test"));
    // tlsResult holds the specific OpenSSL verification code rather than a general failure.
    EXPECT_EQ(c.tlsResult, X509_V_ERR_HOSTNAME_MISMATCH);
}

// How the connection's socket mode was left before the reads: a read
// must end at its limit in every case, also where the connection knows
// its socket to be non-blocking and skips asking.
enum class SocketMode { Untouched, MarkedNonBlocking, BlockingAgain };

class TlsClientHalfRecord : public TlsClient, public ::testing::WithParamInterface<SocketMode> {};

TEST_P(TlsClientHalfRecord, HalfARecordThenSilenceTimesOut)
{
    // A server of the test's own that completes the handshake and then
    // sends only the first half of a record.
    uint16_t port = 0;
    // loopListener returns a listening socket on loopback and writes the port it chose into port.
    int l = loopListener(&port);
    ASSERT_GE(l, 0);
    std::thread peer([&] {
        int s = accept(l, nullptr, nullptr);
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(ctx, CertRoot::file("peer.pem").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, CertRoot::file("peer.key").c_str(), SSL_FILETYPE_PEM);
        // No session tickets are sent, so the first record written after the handshake holds only
        // the application data.
        SSL_CTX_set_num_tickets(ctx, 0);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, s);
        if (SSL_accept(ssl) == 1) {
            BIO* mem = BIO_new(BIO_s_mem());
            // The write BIO becomes a memory BIO owned by ssl, so SSL_write's record is captured
            // instead of sent. Only the first n/2 bytes then reach the socket, leaving the client
            // a record it cannot complete.
            SSL_set0_wbio(ssl, mem);
            SSL_write(ssl, "hello there", 11);
            char rec[256];
            int n = BIO_read(mem, rec, sizeof rec);
            if (n > 0 && write(s, rec, size_t(n / 2)) < 0)
                perror("half record");
        }
        // Stays silent for 1.5 s with the socket open, so the client's read ends at its limit
        // rather than at end of file.
        usleep(1500000);
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        close(s);
    });
    TcpConnection c;
    ASSERT_TRUE(connectTo(c, IpAddr(127, 0, 0, 1), port, "peer.test"));
    if (GetParam() != SocketMode::Untouched) {
        ASSERT_TRUE(c.setNonBlocking());
        EXPECT_TRUE(c.nonBlocking);
    }
    if (GetParam() == SocketMode::BlockingAgain) {
        ASSERT_TRUE(c.setBlocking());
        EXPECT_FALSE(c.nonBlocking);
    }
    ioBuffer buf;
    // A read limited to 100 ends with -2 and condition TimedOut instead of waiting for the rest of
    // the record.
    EXPECT_EQ(c.read(buf, 100, true), -2);
    EXPECT_EQ(c.condition, Connection::TimedOut);
    // A read with a limit of 0 returns 0 straight away.
    EXPECT_EQ(c.read(buf, 0, true), 0);
    c.close();
    // close clears nonBlocking.
    EXPECT_FALSE(c.nonBlocking);  // a later socket starts unknown again
    peer.join();
    close(l);
    buf.release();
}

// Indexed by the enum value, so the array must follow the enum's declaration order.
std::string socketModeName(const ::testing::TestParamInfo<SocketMode>& i)
{
    static const char* const kNames[] = {"Untouched", "MarkedNonBlocking", "BlockingAgain"};
    return kNames[int(i.param)];
}

INSTANTIATE_TEST_SUITE_P(Modes, TlsClientHalfRecord,
                         ::testing::Values(SocketMode::Untouched, SocketMode::MarkedNonBlocking,
                                           SocketMode::BlockingAgain),
                         socketModeName);

TEST(TlsData, MegabyteEachWayThroughAnEchoServer)
{
    CertRoot root;
    ASSERT_TRUE(root.make());
    Peer echo;
    ASSERT_TRUE(echo.start({"socat", "OPENSSL-LISTEN:4434,bind=127.0.0.1,reuseaddr,verify=0,cert=" +
                                         CertRoot::file("peer.pem") + ",key=" + CertRoot::file("peer.key"),
                            "PIPE"}));
    ASSERT_TRUE(echo.waitTcp(4434));
    TcpConnection c;
    ASSERT_TRUE(connectTo(c, IpAddr(127, 0, 0, 1), 4434, "peer.test"));
    char info[256];
    // tlsInfo writes a text describing the negotiated session into info.
    ASSERT_TRUE(c.tlsInfo(info, sizeof info));
    EXPECT_NE(std::string(info).find("Enc="), std::string::npos) << info;

    std::string sent, got;
    ioBuffer buf;
    // 16 rounds of 4 parts of 16384 bytes: 16 × 4 × 16384 = 1,048,576 = 1 << 20. Part i of round r
    // is filled with 'a' + (r*4 + i) % 26, so any misplaced data shows up.
    for (int round = 0; round < 16; ++round) {
        std::string part[4];
        iovec iov[4];
        for (int i = 0; i < 4; ++i) {
            part[i].assign(16384, char('a' + (round * 4 + i) % 26));
            iov[i] = {part[i].data(), part[i].size()};
            sent += part[i];
        }
        ASSERT_EQ(c.writev(iov, 4), 65536);
        // Each round reads until everything sent so far has come back. A read that returns 0 or an
        // error fails the test.
        while (got.size() < sent.size()) {
            int n = c.read(buf, 300, true);
            ASSERT_GT(n, 0);
            got.append(buf.data, size_t(n));
        }
    }
    EXPECT_EQ(got.size(), size_t(1 << 20));
    EXPECT_TRUE(got == sent);
    // bytesSent counts plaintext bytes, the same 1 << 20 that was sent.
    EXPECT_EQ(c.bytesSent, 1 << 20);
    buf.release();
}

TEST_F(TlsClient, CloseSendsCloseNotify)
{
    server("peer");
    TcpConnection c;
    ASSERT_TRUE(connectTo(c, IpAddr(198, 18, 0, 1), kPort, "peer.test"));
    c.write("ping\n", 5, 100, false);
    EXPECT_TRUE(srv.waitOutput("ping"));
    c.close();
    // s_server prints DONE when the session ends, and the close_notify sent by close is what ends
    // it here.
    EXPECT_TRUE(srv.waitOutput("DONE")) << srv.output();
}

TEST_F(TlsClient, PeerCloseNotifyReadsAsClosed)
{
    uint16_t port = 0;
    int l = loopListener(&port);
    std::thread peer([&] {
        int s = accept(l, nullptr, nullptr);
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(ctx, CertRoot::file("peer.pem").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, CertRoot::file("peer.key").c_str(), SSL_FILETYPE_PEM);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, s);
        if (SSL_accept(ssl) == 1)
            SSL_shutdown(ssl);
        usleep(500000);
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        close(s);
    });
    TcpConnection c;
    ASSERT_TRUE(connectTo(c, IpAddr(127, 0, 0, 1), port, "peer.test"));
    ioBuffer buf;
    int r = 0;
    // At most five successful reads. The loop stops at the first result of 0 or below, which stays
    // in r.
    for (int i = 0; i < 5 && (r = c.read(buf, 100, true)) > 0;)
        ++i;
    // -3 is what read returns after the peer's close_notify.
    EXPECT_EQ(r, -3);
    c.close();
    peer.join();
    close(l);
}
