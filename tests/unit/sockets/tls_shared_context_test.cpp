// The server context shared by the connections: session resumption with
// openssl s_client, a replaced certificate on the next connection, and
// handshakes in several threads while the key pair changes.
#include "certfiles.h"
#include "param_access.h"
#include "paths.h"
#include "sock_harness.h"
#include "tcp.h"
#include "tls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace th;

namespace {
// Waits (bounded) until the client has closed its end.
void untilClientCloses(TcpConnection* c)
{
    pollfd p{c->fd, POLLIN, 0};
    if (poll(&p, 1, 5000) > 0) {
        char b;
        SSL_read(c->ssl, &b, 1);
    }
}

// One handshake from an in-process client: the CN the server showed, ""
// when the handshake failed.
std::string handshakeCn(SSL_CTX* ctx, int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string cn;
    if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, s);
        if (SSL_connect(ssl) == 1) {
            if (X509* cert = SSL_get1_peer_certificate(ssl)) {
                char buf[256] = "";
                X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
                cn = buf;
                X509_free(cert);
            }
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
    }
    close(s);
    return cn;
}
}  // namespace

class TlsSharedContext : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.make());
        paramSet(pk::sslmethod, "any");
        ASSERT_TRUE(listener.socket(AF_INET, SOCK_STREAM));
        ASSERT_TRUE(listener.bind(kPort, true, -1));
        ASSERT_TRUE(listener.listen(8));
    }
    // Serves n connections, each until its client closes.
    void serve(int n)
    {
        for (int i = 0; i < n; ++i) {
            std::unique_ptr<TcpConnection> c(listener.accept(true));
            if (c)
                untilClientCloses(c.get());
        }
    }
    std::string sClientCn()
    {
        Peer p;
        EXPECT_TRUE(p.start({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(kPort)}));
        std::unique_ptr<TcpConnection> c(listener.accept(true));
        EXPECT_NE(c, nullptr);
        if (!c || !p.waitOutput("Verify return code"))
            return p.output();
        const std::string o = p.output();
        const size_t at = o.find("subject=");
        return at == std::string::npos ? o : o.substr(at, o.find('\n', at) - at);
    }

    static constexpr int kPort = 9446;
    CertRoot root;
    TcpConnection listener;
};

class TlsSharedContextResumption : public TlsSharedContext, public ::testing::WithParamInterface<const char*> {};

TEST_P(TlsSharedContextResumption, SClientResumesTheSessionItSaved)
{
    const std::string sess = root.root() + "/session.pem";
    std::thread server([this] { serve(2); });
    const std::vector<std::string> base = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(kPort),
                                           GetParam()};
    std::vector<std::string> first = base, second = base;
    first.insert(first.end(), {"-sess_out", sess});
    second.insert(second.end(), {"-sess_in", sess});
    Peer p1;
    ASSERT_TRUE(p1.start(first));
    // The session is written once the handshake (TLS 1.2) or the ticket
    // after it (TLS 1.3) has arrived.
    for (int i = 0; i < 500 && out("cat " + sess + " 2>/dev/null").empty(); ++i)
        usleep(10000);
    const std::string o1 = p1.output();
    p1.closeInput();
    Peer p2;
    ASSERT_TRUE(p2.start(second));
    EXPECT_TRUE(p2.waitOutput("Reused, ")) << o1 << p2.output();
    p2.closeInput();
    server.join();
}

INSTANTIATE_TEST_SUITE_P(Version, TlsSharedContextResumption, ::testing::Values("-tls1_2", "-tls1_3"),
                         [](const auto& i) { return std::string(i.param + 1); });

TEST_F(TlsSharedContext, ACertificateReplacedInPlaceIsServedOnTheNextConnection)
{
    EXPECT_NE(sClientCn().find("CN = imported.test"), std::string::npos);
    // Rewritten in place (same files), as a new import does.
    ASSERT_EQ(sh("cp " + CertRoot::file("device.key") + " " + sysPath(certFile[1]) + " && cp " +
                 CertRoot::file("device.pem") + " " + sysPath(certFile[4])),
              0);
    EXPECT_NE(sClientCn().find("CN = device.test"), std::string::npos);
    // A changed setting builds the context again too.
    paramSet(pk::sslmethod, "tls13");
    Peer p;
    ASSERT_TRUE(p.start({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(kPort), "-tls1_2"}));
    EXPECT_EQ(std::unique_ptr<TcpConnection>(listener.accept(true)), nullptr);
}

TEST_F(TlsSharedContext, HandshakesInSeveralThreadsWhileThePairChanges)
{
    constexpr int kThreads = 4, kEach = 15;
    SSL_CTX* client = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(client, nullptr);
    std::atomic<int> good{0}, bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        const int port = kPort + 1 + t;
        auto l = std::make_shared<TcpConnection>();
        ASSERT_TRUE(l->socket(AF_INET, SOCK_STREAM) && l->bind(port, true, -1) && l->listen(8));
        threads.emplace_back([l, &good] {
            for (int i = 0; i < kEach; ++i) {
                std::unique_ptr<TcpConnection> c(l->accept(true));
                if (c)
                    ++good;
            }
        });
        threads.emplace_back([client, port, &bad] {
            for (int i = 0; i < kEach; ++i) {
                const std::string cn = handshakeCn(client, port);
                if (cn != "imported.test" && cn != "device.test")
                    ++bad;
            }
        });
    }
    // The imported pair goes and comes back; in the order of the renames
    // every moment has one whole pair to serve.
    const std::string key = sysPath(certFile[1]), cert = sysPath(certFile[4]);
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(rename(cert.c_str(), (cert + ".away").c_str()), 0);
        ASSERT_EQ(rename(key.c_str(), (key + ".away").c_str()), 0);
        usleep(2000);
        ASSERT_EQ(rename((key + ".away").c_str(), key.c_str()), 0);
        ASSERT_EQ(rename((cert + ".away").c_str(), cert.c_str()), 0);
        usleep(2000);
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(good.load(), kThreads * kEach);
    EXPECT_EQ(bad.load(), 0);
    // Settled: the imported pair again.
    std::thread last([this] { serve(1); });
    EXPECT_EQ(handshakeCn(client, kPort), "imported.test");
    last.join();
    SSL_CTX_free(client);
}

// A key pair replaced on disk (an import, a restore) is written one file
// after the other, each from its start: until both are whole and belong
// together, the connections get the last good pair, never a failed
// handshake.
namespace {
struct SwapCase {
    const char* name;
    bool imported;         // the imported pair is replaced (else the device's, none imported)
    const char* keyFrom;   // what the key file holds midway ("" empty, "half" half of other.key)
    const char* certFrom;  // what the certificate file holds midway
};
inline void PrintTo(const SwapCase& c, std::ostream* os)
{
    *os << c.name;
}
}  // namespace

class TlsPairSwapKeepsLastGood : public TlsSharedContext, public ::testing::WithParamInterface<SwapCase> {
protected:
    // Writes what the file holds midway: a fixture file, empty, or half of
    // the new one.
    static void writeMidway(const std::string& path, const std::string& what, const std::string& whole)
    {
        if (what.empty()) {
            ASSERT_EQ(truncate(path.c_str(), 0), 0);
        } else if (what == "half") {
            ASSERT_EQ(sh("head -c $(( $(stat -c %s " + whole + ") / 2 )) " + whole + " > " + path), 0);
        } else {
            ASSERT_EQ(sh("cp " + CertRoot::file(what) + " " + path), 0);
        }
    }
};

TEST_P(TlsPairSwapKeepsLastGood, SClientGetsTheLastGoodPairUntilTheNewOneIsWhole)
{
    const SwapCase& c = GetParam();
    const std::string key = sysPath(certFile[c.imported ? 1 : 0]), cert = sysPath(certFile[c.imported ? 4 : 3]);
    if (!c.imported) {
        ASSERT_EQ(unlink(sysPath(certFile[1]).c_str()), 0);
        ASSERT_EQ(unlink(sysPath(certFile[4]).c_str()), 0);
    }
    const std::string before = c.imported ? "CN = imported.test" : "CN = device.test";
    EXPECT_NE(sClientCn().find(before), std::string::npos);
    writeMidway(key, c.keyFrom, CertRoot::file("other.key"));
    writeMidway(cert, c.certFrom, CertRoot::file("other.pem"));
    EXPECT_NE(sClientCn().find(before), std::string::npos) << "midway";
    EXPECT_NE(sClientCn().find(before), std::string::npos) << "midway, again";
    // Both files whole: the new pair on the next connection.
    ASSERT_EQ(sh("cp " + CertRoot::file("other.key") + " " + key + " && cp " + CertRoot::file("other.pem") + " " +
                 cert),
              0);
    EXPECT_NE(sClientCn().find("CN = other.test"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Midway, TlsPairSwapKeepsLastGood,
    ::testing::Values(SwapCase{"ImportedNewKeyOldCertificate", true, "other.key", "imported.pem"},
                      SwapCase{"ImportedOldKeyNewCertificate", true, "imported.key", "other.pem"},
                      SwapCase{"ImportedCertificateEmpty", true, "other.key", ""},
                      SwapCase{"ImportedCertificateHalfWritten", true, "other.key", "half"},
                      SwapCase{"ImportedKeyHalfWritten", true, "half", "imported.pem"},
                      SwapCase{"DeviceNewKeyOldCertificate", false, "other.key", "device.pem"},
                      SwapCase{"DeviceKeyEmpty", false, "", "device.pem"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(TlsPairSwapKeepsLastGood, HandshakesInSeveralThreadsWhileAPairIsWrittenAgainAndAgain)
{
    constexpr int kThreads = 4, kEach = 25;
    SSL_CTX* client = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(client, nullptr);
    // The appliance has served the imported pair before it is replaced.
    std::thread first([this] { serve(1); });
    EXPECT_EQ(handshakeCn(client, kPort), "imported.test");
    first.join();
    std::atomic<int> good{0}, bad{0};
    std::atomic<bool> done{false};
    std::mutex seenMutex;
    std::string seen;  // what the failed handshakes showed
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        const int port = kPort + 1 + t;
        auto l = std::make_shared<TcpConnection>();
        ASSERT_TRUE(l->socket(AF_INET, SOCK_STREAM) && l->bind(port, true, -1) && l->listen(8));
        threads.emplace_back([l, &good] {
            for (int i = 0; i < kEach; ++i) {
                std::unique_ptr<TcpConnection> c(l->accept(true));
                if (c)
                    ++good;
            }
        });
        threads.emplace_back([client, port, &bad, &seenMutex, &seen] {
            for (int i = 0; i < kEach; ++i) {
                const std::string cn = handshakeCn(client, port);
                if (cn != "imported.test" && cn != "other.test") {
                    ++bad;
                    std::lock_guard<std::mutex> lock(seenMutex);
                    seen += "[" + cn + "]";
                }
            }
        });
    }
    // The imported pair written in place, key first, each file in pieces,
    // between the imported and the other pair, while the clients shake
    // hands.
    std::thread writer([&] {
        const std::string key = sysPath(certFile[1]), cert = sysPath(certFile[4]);
        for (int i = 0; !done; ++i) {
            const char* name = i % 2 ? "imported" : "other";
            for (const auto& f : {std::make_pair(key, std::string(name) + ".key"),
                                  std::make_pair(cert, std::string(name) + ".pem")}) {
                const std::string from = CertRoot::file(f.second);
                FILE* in = fopen(from.c_str(), "rb");
                FILE* o = fopen(f.first.c_str(), "wb");
                if (!in || !o) {
                    if (in)
                        fclose(in);
                    if (o)
                        fclose(o);
                    return;
                }
                char buf[512];
                size_t n;
                while ((n = fread(buf, 1, sizeof buf, in)) > 0) {
                    fwrite(buf, 1, n, o);
                    fflush(o);
                    usleep(200);
                }
                fclose(in);
                fclose(o);
            }
        }
    });
    for (std::thread& t : threads)
        t.join();
    done = true;
    writer.join();
    EXPECT_EQ(good.load(), kThreads * kEach);
    EXPECT_EQ(bad.load(), 0) << seen;
    SSL_CTX_free(client);
}
