// The store's certificates in real TLS connections: the pair generated at
// the first start served to openssl s_client, and an installed CA letting
// the appliance's client trust openssl s_server.
#include "cert.h"
#include "ip_addr.h"
#include "param_access.h"
#include "paths.h"
#include "product.h"
#include "sock_harness.h"
#include "tcp.h"
#include "tls.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

using namespace th;

namespace {
bool waitGenerated(int ms)
{
    for (int i = 0; i < ms / 10 && !Cert::generated(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Cert::generated();
}
}  // namespace

TEST(CertBoot, FirstStartServesTheGeneratedPair)
{
    CertRoot root;
    ASSERT_TRUE(root.make(false, false, false));
    PeerNet net;
    ASSERT_TRUE(net.up());
    std::strcpy(product_params.default_name, "USB-Server-4711");
    paramSet(pk::ip_addr, "198.18.0.2");
    Cert::certProcessState.store(CERT_IDLE);
    Cert::release();
    tlsBootInit();
    ASSERT_TRUE(waitGenerated(60000));
    const std::string srv = root.certs() + "/cert_srv.pem";

    TcpConnection listener;
    ASSERT_TRUE(listener.socket(AF_INET, SOCK_STREAM));
    ASSERT_TRUE(listener.bind(9443, true, -1));
    ASSERT_TRUE(listener.listen(4));
    Peer client;
    ASSERT_TRUE(client.start({"openssl", "s_client", "-connect", "198.18.0.2:9443", "-CAfile", srv, "-verify_ip",
                              "198.18.0.2", "-verify_return_error"},
                             net.name()));
    std::unique_ptr<TcpConnection> c(listener.accept(true));
    ASSERT_NE(c, nullptr) << client.output();
    ASSERT_TRUE(client.waitOutput("Verify return code", 10000)) << client.output();
    const std::string o = client.output();
    EXPECT_NE(o.find("CN = USB-Server-4711"), std::string::npos) << o;
    EXPECT_NE(o.find("Verify return code: 0 (ok)"), std::string::npos) << o;
    client.stop();
    endTasks();
}

TEST(CertCaInUse, InstalledCaLetsTheClientTrustTheServer)
{
    CertRoot root;
    ASSERT_TRUE(root.make(true, false, false));  // a pair of its own, no CA
    PeerNet net;
    ASSERT_TRUE(net.up());
    Peer server;
    ASSERT_TRUE(server.start({"openssl", "s_server", "-accept", "198.18.0.1:4433", "-cert", CertRoot::file("peer.pem"),
                              "-key", CertRoot::file("peer.key")},
                             net.name()));
    IpAddr peer;
    ASSERT_TRUE(peer.parse("198.18.0.1"));
    peer.port = htons(4433);
    ASSERT_TRUE(server.waitOutput("ACCEPT", 10000)) << server.output();
    int verifyResult = 0;
    auto handshake = [&] {
        TcpConnection c;
        if (!c.socket(AF_INET, SOCK_STREAM))
            return false;
        c.peer = peer;
        bool ok = c.connect(300, true, "198.18.0.1");
        verifyResult = c.tlsResult;
        return ok;
    };
    EXPECT_FALSE(handshake());
    // Refused by the chain check: the issuer is unknown.
    EXPECT_EQ(verifyResult, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    int fd = open(CertRoot::file("ca.pem").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(CertRdWrite(kCertCaIndex, fd));
    close(fd);
    EXPECT_TRUE(handshake());
}
