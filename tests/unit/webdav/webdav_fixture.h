// The WebDAV client and uploads under test: the test process is the
// appliance side of a th::PeerNet pair (eth0, 198.18.0.2), servers live in
// the peer namespace (198.18.0.1). The appliance root, the fixed wall clock
// and the monitoring log come from MoniFixture.
#pragma once
#include "dav_script_server.h"
#include "moni_fixture.h"
#include "sock_harness.h"
#include "webdav.h"

#include <memory>
#include <string>

class WebDavFixture : public MoniFixture {
protected:
    static constexpr int kPort = 8080;

    void SetUp() override;
    void TearDown() override;
    // `wdav_url` and the account.
    void configure(const std::string& url = "198.18.0.1:8080/dav", bool tls = false);
    // A client with short waits, ready for requests (URL parsed).
    std::unique_ptr<WebDav> client(const char* subFolder = "");
    // Installs the test CA and the device pair into the certificate store.
    void installCa();
    // Writes a finished monitoring log file of index (its text).
    void writeLogFile(int index, const std::string& text);
    // Waits until no upload is at work and every task has ended.
    static bool waitIdle(int ms = 20000);
    static bool eventually(bool (*pred)(), int ms = 5000);

    th::PeerNet net;
    DavScriptServer server;
};
