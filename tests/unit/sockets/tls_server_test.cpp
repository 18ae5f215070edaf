// The appliance as TLS server: versions, ciphers, key pairs and bad
// clients, against openssl s_client and gnutls-cli.
#include "certfiles.h"
#include "param_access.h"
#include "paths.h"
#include "sock_harness.h"
#include "tcp.h"
#include "tls.h"

#include <gtest/gtest.h>
#include <ostream>
#include <openssl/ssl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>

using namespace th;

// Each test gets a fresh store and a listener on port 9443 with a backlog of 8. The appliance side
// runs its handshake inside accept.
class TlsServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.make());
        ASSERT_TRUE(listener.socket(AF_INET, SOCK_STREAM));
        ASSERT_TRUE(listener.bind(kPort, true, -1));
        ASSERT_TRUE(listener.listen(8));
    }
    // An s_client with extra options, connecting to the listener.
    void client(Peer& p, const std::vector<std::string>& opts)
    {
        // s_client trusts ca.pem, and the test's opts come after the fixed arguments.
        std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(kPort),
                                         "-CAfile", CertRoot::file("ca.pem")};
        argv.insert(argv.end(), opts.begin(), opts.end());
        ASSERT_TRUE(p.start(argv));
    }
    // accept(true) yields nullptr when the TLS handshake fails, which the tests use to detect a
    // refusal. The unique_ptr closes the connection at the end of its scope.
    std::unique_ptr<TcpConnection> acceptOne() { return std::unique_ptr<TcpConnection>(listener.accept(true)); }

    static constexpr int kPort = 9443;
    CertRoot root;
    TcpConnection listener;
};

struct VersionCase {
    const char* name;
    const char* sslmethod;
    std::vector<std::string> clientOpts;
    bool accepted;
};
// Test names show the case, not its bytes.
inline void PrintTo(const VersionCase& c, std::ostream* os)
{
    *os << c.name;
}

class TlsServerVersions : public TlsServer, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(TlsServerVersions, MinimumVersionFromTheParameter)
{
    const VersionCase& vc = GetParam();
    // The parameter is set before the client starts, so this connection's handshake uses it.
    paramSet(pk::sslmethod, vc.sslmethod);
    Peer p;
    client(p, vc.clientOpts);
    auto c = acceptOne();
    EXPECT_EQ(c != nullptr, vc.accepted) << p.output();
}

// SECLEVEL=0 lets s_client offer TLS 1.0 and 1.1, so any refusal comes from the appliance's side.
INSTANTIATE_TEST_SUITE_P(
    Sslmethod, TlsServerVersions,
    ::testing::Values(VersionCase{"Tls13RefusesTls12", "tls13", {"-tls1_2"}, false},
                      VersionCase{"Tls12AcceptsTls12", "tls12", {"-tls1_2"}, true},
                      VersionCase{"AnyAcceptsTls12", "any", {"-tls1_2"}, true},
                      VersionCase{"AnyAcceptsTls13", "any", {"-tls1_3"}, true},
                      VersionCase{"Tls12RefusesTls11", "tls12", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, false},
                      // The library's security level keeps TLS 1.0 and 1.1 out whatever the minimum.
                      VersionCase{"AnyStillRefusesTls11", "any", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, false},
                      VersionCase{"Tls10StillRefusesTls10", "tls10", {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"}, false}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(TlsServer, GnutlsClientWithTls12Only)
{
    paramSet(pk::sslmethod, "tls12");
    Peer p;
    // gnutls-cli is restricted to TLS 1.2 and verifies the imported pair's name, imported.test.
    ASSERT_TRUE(p.start({"gnutls-cli", "--x509cafile", CertRoot::file("ca.pem"), "--verify-hostname", "imported.test",
                         "--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.2", "-p", std::to_string(kPort), "127.0.0.1"}));
    auto c = acceptOne();
    ASSERT_NE(c, nullptr) << p.output();
    EXPECT_EQ(SSL_version(c->ssl), TLS1_2_VERSION);
}

TEST_F(TlsServer, MediumSecurityNegotiatesOnlyItsList)
{
    // Setting 2 selects "MEDIUM:RSA+AES128+SHA" (see the table test). The negotiated cipher must
    // appear in openssl's expansion of that string.
    paramSet(pk::security, "2");
    const std::string allowed = out("openssl ciphers 'MEDIUM:RSA+AES128+SHA'");
    {
        Peer p;
        client(p, {"-tls1_2"});
        auto c = acceptOne();
        ASSERT_NE(c, nullptr) << p.output();
        const std::string name = SSL_get_cipher_name(c->ssl);
        EXPECT_NE(allowed.find(name), std::string::npos) << name << " not in " << allowed;
    }
    Peer p;
    // A client offering only this one cipher, which lies outside that list, is refused.
    client(p, {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"});
    EXPECT_EQ(acceptOne(), nullptr);
}

TEST_F(TlsServer, LowSecurityKeepsTheDefaultList)
{
    paramSet(pk::security, "1");
    Peer p;
    client(p, {});
    EXPECT_NE(acceptOne(), nullptr) << p.output();
}

// While its files exist, the imported pair is served. Once certFile[1], its key, is removed, the
// device pair is served instead.
TEST_F(TlsServer, ImportedPairFirstThenTheDevicePair)
{
    {
        Peer p;
        client(p, {"-showcerts"});
        auto c = acceptOne();
        ASSERT_NE(c, nullptr);
        EXPECT_TRUE(p.waitOutput("CN = imported.test")) << p.output();
    }
    ASSERT_EQ(unlink(sysPath(certFile[1]).c_str()), 0);
    Peer p;
    client(p, {"-showcerts"});
    auto c = acceptOne();
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(p.waitOutput("CN = device.test")) << p.output();
}

TEST_F(TlsServer, GarbageInsteadOfHelloFailsAndTheListenerGoesOn)
{
    {
        const std::string junkFile = root.root() + "/junk";
        // A plain HTTP request takes the place of a ClientHello; socat -u sends the file one way
        // to the listener.
        std::ofstream(junkFile) << "GET / HTTP/1.0\r\n\r\n";
        Peer junk;
        ASSERT_TRUE(junk.start({"socat", "-u", "OPEN:" + junkFile, "TCP:127.0.0.1:" + std::to_string(kPort)}));
        EXPECT_EQ(acceptOne(), nullptr);
    }
    Peer p;
    client(p, {});
    // After the failed handshake, the same listener still accepts a real client.
    EXPECT_NE(acceptOne(), nullptr) << p.output();
}

TEST_F(TlsServer, NoPairFailsUntilOneExists)
{
    // Removes both pairs' key and certificate files: 0 and 3 for the device pair, 1 and 4 for the
    // imported pair.
    for (int i : {0, 1, 3, 4})
        unlink(sysPath(certFile[i]).c_str());
    {
        Peer p;
        client(p, {});
        EXPECT_EQ(acceptOne(), nullptr);
    }
    ASSERT_EQ(sh("cp " + CertRoot::file("device.key") + " " + sysPath(certFile[0])), 0);
    ASSERT_EQ(sh("cp " + CertRoot::file("device.pem") + " " + sysPath(certFile[3])), 0);
    // With the device files back, the next connection succeeds without restarting the listener.
    EXPECT_TRUE(tlsCheckPair(TLS_PAIR_DEVICE));
    Peer p;
    client(p, {});
    EXPECT_NE(acceptOne(), nullptr) << p.output();
}

TEST_F(TlsServer, TaskEndedInTheHandshakeLeavesTheSessionToItsConnection)
{
    // A client that connects and never says hello keeps the handshake
    // waiting; the task is ended by a message meanwhile.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // accept(false) returns the TCP connection without a handshake, so tlsAccept can run inside
    // the task.
    std::unique_ptr<TcpConnection> c(listener.accept(false));
    ASSERT_NE(c, nullptr);

    auto probe = std::make_shared<Probe>();
    // The task blocks in tlsAccept, because the silent client never sends a hello.
    FnTask* t = startTask(probe, [&](FnTask*) { return tlsAccept(c.get()) != nullptr; });
    PipeMsg fin = pmFIN;
    ASSERT_EQ(t->post(&fin), 0);
    // The probe must report cleaned within the wait, and it must not report finished.
    ASSERT_TRUE(probe->waitFor(&Probe::cleaned, 30000));
    EXPECT_FALSE(probe->finished);
    // The connection frees the session when it closes (a leak otherwise).
    EXPECT_NE(c->ssl, nullptr);
    c.reset();
    ::close(silent);
}

TEST(TlsPairs, CheckPairByKind)
{
    CertRoot root;
    ASSERT_TRUE(root.make());
    EXPECT_TRUE(tlsCheckPair(TLS_PAIR_DEVICE));
    EXPECT_TRUE(tlsCheckPair(TLS_PAIR_IMPORTED));
    EXPECT_FALSE(tlsCheckPair(TLS_PAIR_REQUEST));  // no files
    // 7 is not a pair kind, so the check fails.
    EXPECT_FALSE(tlsCheckPair(7));
    // A key that does not belong to the certificate.
    ASSERT_EQ(sh("cp " + CertRoot::file("other.key") + " " + sysPath(certFile[1])), 0);
    EXPECT_FALSE(tlsCheckPair(TLS_PAIR_IMPORTED));
}

TEST(TlsSettings, CipherListAndVersionTables)
{
    // Security settings 0 to 3 map to OpenSSL cipher strings, and sslmethod names map to OpenSSL
    // minimum versions, with "any" giving 0.
    EXPECT_STREQ(tlsCipherList(1), "LOW");
    EXPECT_STREQ(tlsCipherList(2), "MEDIUM:RSA+AES128+SHA");
    EXPECT_STREQ(tlsCipherList(3), "HIGH");
    EXPECT_STREQ(tlsCipherList(0), "DEFAULT");
    EXPECT_EQ(tlsMinVersion("tls10"), TLS1_VERSION);
    EXPECT_EQ(tlsMinVersion("tls13"), TLS1_3_VERSION);
    EXPECT_EQ(tlsMinVersion("any"), 0);
}
