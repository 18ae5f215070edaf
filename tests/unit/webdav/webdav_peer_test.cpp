// The uploads against lighttpd and Apache in the peer namespace (dav.test,
// 198.18.0.1), over HTTP and HTTPS: the document root ends up with the
// month and day folders, the numbered log files, the index file and the
// backup folder.
#include "webdav_fixture.h"
#include "webdav_upload.h"
#include "webdav_backup.h"

#include "etc_files.h"
#include "param_access.h"
#include "peers/peers.h"
#include "shell.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct ServerCase {
    const char* name;
    peers::Dav which;
    bool tls;
};

void PrintTo(const ServerCase& c, std::ostream* os)
{
    *os << c.name;
}

class WebDavPeerFixture : public WebDavFixture {
protected:
    void SetUp() override
    {
        WebDavFixture::SetUp();
        ASSERT_TRUE(hosts_.make());
        ASSERT_TRUE(hosts_.bindHere());
        installCa();
    }
    void TearDown() override
    {
        WebDavFixture::TearDown();
        hosts_.restore();
    }

    void start(peers::Dav which, bool tls, const peers::DavOptions& o = {})
    {
        dav_ = peers::startDav(net.name(), which, o);
        ASSERT_TRUE(dav_);
        configure("dav.test/dav", tls);
    }
    void upload(int index)
    {
        writeLogFile(index, "log file " + std::to_string(index) + "\r\n");
        WebDavMoni* t = new WebDavMoni(index);
        ASSERT_GT(t->start(WebDav::kStack), 0);
        ASSERT_TRUE(waitIdle());
    }
    void backup(WebDavBUp* t)
    {
        ASSERT_GT(t->start(WebDav::kStack), 0);
        ASSERT_TRUE(waitIdle(30000));
    }
    // The files under the document root, relative to it, sorted.
    std::vector<std::string> tree()
    {
        std::vector<std::string> out;
        FILE* p = popen(("cd " + dav_->path("www") + " && find . -type f | sort").c_str(), "r");
        char line[512];
        while (p && fgets(line, sizeof line, p)) {
            std::string s = line;
            s.pop_back();
            out.push_back(s.substr(2));
        }
        if (p)
            pclose(p);
        return out;
    }
    std::string www(const std::string& rel) { return readFile(dav_->path("www/" + rel)); }

    th::HostsFixture hosts_;
    peers::ServerPtr dav_;
};

class WebDavPeer : public WebDavPeerFixture, public ::testing::WithParamInterface<ServerCase> {};

const ServerCase kServers[] = {
    {"LighttpdHttp", peers::Dav::lighttpd, false},
    {"LighttpdHttps", peers::Dav::lighttpd, true},
    {"ApacheHttp", peers::Dav::apache, false},
    {"ApacheHttps", peers::Dav::apache, true},
};

TEST_P(WebDavPeer, MonitoringFilesAreNumberedInDayFolders)
{
    const ServerCase& c = GetParam();
    start(c.which, c.tls);
    upload(3);
    EXPECT_EQ(WebDav::state(), 16);
    upload(7);  // numbered on from the index file, not by its own index
    EXPECT_EQ(WebDav::state(), 16);
    EXPECT_EQ(tree(),
              (std::vector<std::string>{"dav/month_03/day_03/TestBox_003.txt",
                                        "dav/month_03/day_03/TestBox_004.txt",
                                        "dav/month_03/day_03/TestBox_moni.log"}));
    const std::string first = www("dav/month_03/day_03/TestBox_003.txt");
    EXPECT_NE(first.find("Monitoring"), std::string::npos);
    EXPECT_EQ(first.substr(first.size() - 12), "log file 3\r\n");
    EXPECT_NE(
        www("dav/month_03/day_03/TestBox_moni.log").find(">> finally written:/TestBox_004.txt"),
        std::string::npos);
    if (c.tls) {
        EXPECT_FALSE(WebDav::sslInfo().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, WebDavPeer, ::testing::ValuesIn(kServers),
                         [](const auto& info) { return std::string(info.param.name); });

// Backups run over HTTPS only (WebDavUpload.BackupNeedsHttps).
class WebDavPeerBackup : public WebDavPeerFixture,
                         public ::testing::WithParamInterface<ServerCase> {};

const ServerCase kTlsServers[] = {
    {"LighttpdHttps", peers::Dav::lighttpd, true},
    {"ApacheHttps", peers::Dav::apache, true},
};

// Two backups in a row into the same day folder both store their files.
TEST_P(WebDavPeerBackup, BackupFolderHoldsParametersAndCertificates)
{
    const ServerCase& c = GetParam();
    start(c.which, c.tls);
    paramSet(pk::wdav_bupdir, "backup");
    const std::string certs = root + "/etc/certs/";
    for (const char* f : {"cert_fpkey.pem", "cert_rcert.pem", "cert_mime.pem"})
        writeFile(certs + f, std::string(f) + " content\n");
    for (const char* params : {"first = 1\n", "second = 2\n"}) {
        SCOPED_TRACE(params);
        writeFile(root + "/etc/params.dat", params);
        backup(new WebDavBUp(0));
        EXPECT_EQ(WebDav::state(), 16);
        EXPECT_EQ(www("dav/backup/day_03/params.dat"), params);
    }
    EXPECT_EQ(tree(),
              (std::vector<std::string>{
                  "dav/backup/day_03/" + th::CertRoot::caHash() + ".0",
                  "dav/backup/day_03/TestBox_BUp.log", "dav/backup/day_03/cert_fpkey.pem",
                  "dav/backup/day_03/cert_mime.pem", "dav/backup/day_03/cert_rcert.pem",
                  "dav/backup/day_03/params.dat"}));
    EXPECT_EQ(www("dav/backup/day_03/cert_mime.pem"), "cert_mime.pem content\n");
}

// A certificate that cannot be sent fails the pass; the next pass sends
// everything again, the parameter file first.
TEST_P(WebDavPeerBackup, FailedCertificateRepeatsTheWholeBackup)
{
    const ServerCase& c = GetParam();
    start(c.which, c.tls);
    paramSet(pk::wdav_bupdir, "backup");
    writeFile(root + "/etc/params.dat", "p = 1\n");
    ASSERT_EQ(mkdir((root + "/etc/certs/cert_mime.pem").c_str(), 0755),
              0);  // not a file: cannot be sent
    WebDavBUp* t = new WebDavBUp(0);
    t->secondTicks = 3;  // 60 s become 1.8 s
    ASSERT_GT(t->start(WebDav::kStack), 0);
    ASSERT_TRUE(eventually([] { return WebDav::retry.load() == 1; }, 20000));
    EXPECT_EQ(WebDav::errorState(), 15);
    EXPECT_EQ(www("dav/backup/day_03/params.dat"), "p = 1\n");
    ASSERT_EQ(th::sh("rm -r " + root + "/etc/certs/cert_mime.pem " +
                     dav_->path("www/dav/backup/day_03/params.dat")),
              0);
    writeFile(root + "/etc/certs/cert_mime.pem", "mime\n");
    ASSERT_TRUE(waitIdle(30000));
    EXPECT_EQ(WebDav::state(), 16);
    EXPECT_EQ(www("dav/backup/day_03/params.dat"), "p = 1\n");
    EXPECT_EQ(www("dav/backup/day_03/cert_mime.pem"), "mime\n");
}

INSTANTIATE_TEST_SUITE_P(Servers, WebDavPeerBackup, ::testing::ValuesIn(kTlsServers),
                         [](const auto& info) { return std::string(info.param.name); });

// The address as a user copies it from the server's page, "https://" in
// front, with the HTTPS switch left off: the backup goes over TLS to
// lighttpd's WebDAV as the scheme says.
using WebDavUrlScheme = WebDavPeerFixture;

TEST_F(WebDavUrlScheme, HttpsUrlWithTheSwitchOff)
{
    start(peers::Dav::lighttpd, false);
    configure("https://dav.test/dav", false);
    paramSet(pk::wdav_bupdir, "backup");
    writeFile(root + "/etc/params.dat", "p = 1\n");
    backup(new WebDavBUp(0));
    EXPECT_EQ(WebDav::state(), 16);
    EXPECT_EQ(www("dav/backup/day_03/params.dat"), "p = 1\n");
    EXPECT_FALSE(WebDav::sslInfo().empty());
}

// "Export now" while a failed backup waits for its retry: the retry runs
// at once instead of after its wait.
TEST_F(WebDavUrlScheme, ExportNowEndsTheRetryWait)
{
    start(peers::Dav::lighttpd, true);
    paramSet(pk::wdav_bupdir, "backup");
    writeFile(root + "/etc/params.dat", "p = 2\n");
    ASSERT_EQ(mkdir((root + "/etc/certs/cert_mime.pem").c_str(), 0755), 0);  // cannot be sent
    WebDavBUp* t = new WebDavBUp(0);  // retries after 60 s
    ASSERT_GT(t->start(WebDav::kStack), 0);
    ASSERT_TRUE(eventually([] { return WebDav::retry.load() == 1 && WebDavBUp::waiting.load(); }, 20000));
    ASSERT_EQ(th::sh("rm -r " + root + "/etc/certs/cert_mime.pem"), 0);
    EXPECT_TRUE(startWebDavBackup());
    ASSERT_TRUE(waitIdle(15000)) << "the retry did not start at once";
    EXPECT_EQ(WebDav::state(), 16);
}

// lighttpd listening on the peer's IPv6 address only, given by its literal
// in brackets, with and without a port: the log files arrive, the Host
// header names the literal.
using WebDavIpv6Url = WebDavPeerFixture;

TEST_F(WebDavIpv6Url, LighttpdByItsAddress)
{
    peers::DavOptions o;
    o.address = "2001:db8::1";
    dav_ = peers::startDav(net.name(), peers::Dav::lighttpd, o);
    ASSERT_TRUE(dav_);
    paramSet(pk::ipv6, "on");
    struct Case {
        const char* url;
        int index;
        const char* file;
    };
    const Case cases[] = {
        {"http://[2001:db8::1]/dav", 3, "dav/month_03/day_03/TestBox_003.txt"},
        {"[2001:db8::1]:80/dav6", 4, "dav6/month_03/day_03/TestBox_004.txt"},
    };
    for (const Case& c : cases) {
        configure(c.url, false);
        upload(c.index);
        EXPECT_EQ(WebDav::state(), 16) << c.url << " " << WebDav::stateText(nullptr);
        EXPECT_NE(www(c.file).find("Monitoring"), std::string::npos) << c.url;
    }
}

using WebDavPeerApache = WebDavPeerFixture;

// Apache compresses text for clients that accept it: the index file must
// come back as stored, so the numbering goes on.
TEST_F(WebDavPeerApache, WebDavPeerDeflateKeepsTheNumbering)
{
    peers::DavOptions o;
    o.deflate = true;
    start(peers::Dav::apache, false, o);
    upload(3);
    upload(8);
    EXPECT_EQ(WebDav::state(), 16);
    EXPECT_EQ(tree(),
              (std::vector<std::string>{"dav/month_03/day_03/TestBox_003.txt",
                                        "dav/month_03/day_03/TestBox_004.txt",
                                        "dav/month_03/day_03/TestBox_moni.log"}));
}

}  // namespace
