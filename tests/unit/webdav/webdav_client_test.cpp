// The client against the scripted server: URL parsing, the request bytes
// and the handling of replies (conflicts, closes, late and chunked bodies,
// silence, garbage).
#include "webdav_fixture.h"
#include "webdav_request.h"

#include "param_access.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using WebDavUrlFixture = WebDavFixture;

struct UrlCase {
    const char* name;
    const char* url;
    bool tls;
    const char* sub;
    bool ok;
    int state;
    const char* host;
    int port;
    const char* base;
};

const UrlCase kUrls[] = {
    {"HostPortPath", "198.18.0.1:8080/dav", false, "", true, 4, "198.18.0.1", 8080, "/dav/"},
    {"HostAlone", "198.18.0.1", false, "", true, 4, "198.18.0.1", 80, "/"},
    {"HostAloneTls", "198.18.0.1", true, "", true, 4, "198.18.0.1", 443, "/"},
    {"BlankAsPercent20", "198.18.0.1/my files", false, "", true, 4, "198.18.0.1", 80,
     "/my%20files/"},
    {"SubFolder", "198.18.0.1/dav", false, "///backup dir", true, 4, "198.18.0.1", 80,
     "/dav/backup%20dir"},
    {"TrailingSlashKept", "198.18.0.1/dav/", false, "moni", true, 4, "198.18.0.1", 80, "/dav/moni"},
    {"NameWithPort", "dav.test:8080/dav", false, "", false, 5, "dav.test", 8080, "/dav/"},
    {"Empty", "", false, "", false, 3, "", 80, ""},
    {"BadPort", "198.18.0.1:http/dav", false, "", false, 3, "198.18.0.1", 80, ""},
    {"PortOutOfRange", "198.18.0.1:70000", false, "", false, 3, "198.18.0.1", 80, ""},
    // A scheme decides the encryption (and so the default port) over the switch.
    {"HttpsSchemeSwitchOff", "https://198.18.0.1/dav", false, "", true, 4, "198.18.0.1", 443, "/dav/"},
    {"HttpSchemeSwitchOn", "http://198.18.0.1/dav", true, "", true, 4, "198.18.0.1", 80, "/dav/"},
    {"SchemeCaseAndPort", "HTTPS://198.18.0.1:8443", false, "", true, 4, "198.18.0.1", 8443, "/"},
    {"SchemeAlone", "https://", false, "", false, 3, "", 443, ""},
    // IPv6 literals in brackets, with and without a port.
    {"WebDavIpv6UrlLiteral", "https://[2001:db8::1]/dav", false, "", true, 4, "2001:db8::1", 443, "/dav/"},
    {"WebDavIpv6UrlWithPort", "http://[2001:db8::1]:8080/dav", false, "", true, 4, "2001:db8::1", 8080, "/dav/"},
    {"WebDavIpv6UrlAlone", "[2001:db8::1]", false, "", true, 4, "2001:db8::1", 80, "/"},
    {"WebDavIpv6UrlNoClose", "http://[2001:db8::1/dav", false, "", false, 3, "[2001:db8::1", 80, ""},
    {"WebDavIpv6UrlNotAnAddress", "http://[dav.test]/dav", false, "", false, 3, "[dav.test]", 80, ""},
    {"WebDavIpv6UrlEmptyPort", "http://[2001:db8::1]:/dav", false, "", false, 3, "2001:db8::1", 80, ""},
    {"WebDavIpv6UrlJunkAfter", "http://[2001:db8::1]x/dav", false, "", false, 3, "[2001:db8::1]x", 80, ""},
};

class WebDavUrl : public WebDavUrlFixture, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(WebDavUrl, HostPortAndBasePath)
{
    const UrlCase& c = GetParam();
    configure(c.url, c.tls);
    WebDav d("WebDavTest");
    EXPECT_EQ(d.parseUrl(c.sub), c.ok);
    EXPECT_EQ(WebDav::state(), c.state);
    EXPECT_STREQ(d.host(), c.host);
    EXPECT_EQ(d.port(), c.port);
    EXPECT_STREQ(d.base(), c.base);
}

INSTANTIATE_TEST_SUITE_P(Urls, WebDavUrl, ::testing::ValuesIn(kUrls),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebDavUrlFixture, LongHostIsRefused)
{
    const std::string host(128, 'h');
    configure(host);
    WebDav d("WebDavTest");
    EXPECT_FALSE(d.parseUrl(""));
    EXPECT_EQ(WebDav::state(), 3);
    configure(host.substr(1));
    WebDav e("WebDavTest");
    EXPECT_FALSE(e.parseUrl(""));
    EXPECT_EQ(WebDav::state(), 5) << "127 characters are a host name";
}

// The longest URL and sub-folder the settings take, and the folders on top:
// cut or refused, never beyond the base path's 256 bytes.
TEST_F(WebDavUrlFixture, LongPathsStayWithinTheBase)
{
    configure("198.18.0.1/" + std::string(117, 'p'));
    WebDav d("WebDavTest");
    ASSERT_TRUE(d.parseUrl(std::string(128, ' ').c_str()));
    EXPECT_LT(std::string(d.base()).size(), size_t(WebDav::kBaseMax));
    WebDav e("WebDavTest");
    ASSERT_TRUE(e.parseUrl(std::string(128, 's').c_str()));
    const std::string base = "/" + std::string(117, 'p') + "/" + std::string(128, 's');
    EXPECT_EQ(e.base(), base);
    EXPECT_FALSE(e.addFolder("/month_03/day_03"));
    EXPECT_TRUE(e.addFolder("/day_03"));
    EXPECT_EQ(e.base(), base + "/day_03");
}

TEST_F(WebDavUrlFixture, CredentialsAreCut)
{
    WebDav d("WebDavTest");
    EXPECT_TRUE(d.setCredentials("tester", "Secret-42"));
    EXPECT_STREQ(d.credentials(), "tester:Secret-42");
    EXPECT_FALSE(d.setCredentials(std::string(100, 'u').c_str(), std::string(100, 'p').c_str()));
    EXPECT_EQ(std::string(d.credentials()).size(), 127u);
}

// ---- request bytes ----

// The reply limit of the cases that wait for a reply that never comes.
const int64_t kShortReplyLimit = 100;

using WebDavReplyRequests = WebDavFixture;

const char kCommon[] =
    "Accept-Encoding: identity\r\nUser-Agent: gvfs/1.28.2\r\nAccept-Language: de-de, de;q=0.9\r\n"
    "Connection: Keep-Alive\r\nAuthorization: Basic dGVzdGVyOlNlY3JldC00Mg==\r\n";

TEST_F(WebDavReplyRequests, HeaderSets)
{
    ASSERT_TRUE(server.start(net, kPort, {}));
    auto d = client();
    std::string body;
    ASSERT_TRUE(d->get("/TestBox_moni.log", &body));
    EXPECT_EQ(d->mkcol(d->base(), 4), 201);
    EXPECT_TRUE(d->propfind(d->base(), 5));
    writeFile(root + "/etc/params.dat", "abc\n");
    EXPECT_EQ(d->put((root + "/etc/params.dat").c_str(), -1), 201);
    const std::vector<std::string> r = server.requests();
    ASSERT_EQ(r.size(), 4u);
    const std::string host = "Host: 198.18.0.1:8080\r\n";
    EXPECT_EQ(r[0], "GET /dav//TestBox_moni.log HTTP/1.1\r\n" + host + kCommon + "\r\n");
    EXPECT_EQ(r[1], "MKCOL /dav/ HTTP/1.1\r\n" + host + kCommon + "\r\n");
    EXPECT_EQ(r[2],
              "PROPFIND /dav/ HTTP/1.1\r\n" + host +
                  "Depth: 0\r\nContent-Type: application/xml\r\nApply-To-Redirect-Ref: T\r\n" +
                  kCommon + "Content-Length: 229\r\n\r\n" + kDavPropfindBody);
    EXPECT_EQ(r[3],
              "PUT /dav//params.dat HTTP/1.1\r\n" + host + "Overwrite: F\r\nContent-Length: 4\r\n" +
                  kCommon + "\r\nabc\n");
    EXPECT_EQ(server.connections(), 1) << "kept alive";
}

TEST_F(WebDavReplyRequests, PutIntoASubFolder)
{
    ASSERT_TRUE(server.start(net, kPort, {}));
    auto d = client("backup");
    writeFile(root + "/etc/params.dat", "abc\n");
    EXPECT_EQ(d->put((root + "/etc/params.dat").c_str(), -1), 201);
    ASSERT_EQ(server.requestLines(),
              std::vector<std::string>{"PUT /dav/backup/params.dat HTTP/1.1"});
}

TEST_F(WebDavReplyRequests, PutOfADescriptorBeginsWithTheBanner)
{
    ASSERT_TRUE(server.start(net, kPort, {}));
    auto d = client();
    writeLogFile(3, "line one\r\n");
    const int fd = open(logPath(3).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(d->put("/TestBox_003.txt", fd), 201);
    close(fd);
    const std::vector<std::string> r = server.requests();
    ASSERT_EQ(r.size(), 1u);
    const size_t end = r[0].find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    const std::string body = r[0].substr(end + 4);
    EXPECT_NE(body.find("Monitoring"), std::string::npos);
    EXPECT_LT(body.find("Monitoring"), body.find("line one"));
    EXPECT_EQ(body.substr(body.size() - 10), "line one\r\n");
    EXPECT_NE(r[0].find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos);
}

TEST_F(WebDavReplyRequests, EmptyOrMissingFileIsNotSent)
{
    ASSERT_TRUE(server.start(net, kPort, {}));
    auto d = client();
    writeFile(root + "/etc/empty", "");
    EXPECT_EQ(d->put((root + "/etc/empty").c_str(), -1), -1);
    EXPECT_EQ(d->put((root + "/etc/missing").c_str(), -1), -1);
    EXPECT_EQ(d->put((root + "/etc").c_str(), -1), -1);
    EXPECT_TRUE(server.requests().empty());
}

// ---- replies ----

class WebDavReply : public WebDavFixture {
protected:
    // putRetry of a small file against the script; the PUTs seen.
    bool putAgainst(std::vector<DavStep> script, int* puts)
    {
        EXPECT_TRUE(server.start(net, kPort, std::move(script)));
        auto d = client();
        writeFile(root + "/etc/params.dat", "abc\n");
        bool ok = d->putRetry((root + "/etc/params.dat").c_str(), -1);
        *puts = int(server.requests().size());
        return ok;
    }
};

struct RetryCase {
    const char* name;
    std::vector<int> statuses;
    bool ok;
    int puts;
};

const RetryCase kRetries[] = {
    {"Created", {201}, true, 1},
    {"NoContent", {204}, true, 1},
    {"MethodNotAllowedCounts", {405}, true, 1},
    {"ThreeConflictsThenCreated", {409, 409, 409, 201}, true, 4},
    {"FiveConflicts", {409, 409, 409, 409, 409}, false, 5},
    {"PreconditionFailedStops", {412}, false, 1},
    {"UnauthorizedStops", {401, 201}, false, 1},
};

class WebDavReplyRetry : public WebDavReply, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(WebDavReplyRetry, PutRetryOutcome)
{
    const RetryCase& c = GetParam();
    std::vector<DavStep> script;
    for (int s : c.statuses)
        script.push_back(DavScriptServer::status(s, "", s >= 400 ? "<html>refused</html>" : ""));
    int puts = 0;
    EXPECT_EQ(putAgainst(script, &puts), c.ok);
    EXPECT_EQ(puts, c.puts);
    if (!c.ok) {
        EXPECT_EQ(WebDav::state(), 15);
    }
}

INSTANTIATE_TEST_SUITE_P(Retries, WebDavReplyRetry, ::testing::ValuesIn(kRetries),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebDavReply, CloseInAnyCaseMeansANewConnection)
{
    for (const char* value : {"Close", "close", "CLOSE"}) {
        SCOPED_TRACE(value);
        ASSERT_TRUE(server.start(
            net, kPort,
            {DavScriptServer::status(201, std::string("Connection: ") + value + "\r\n"),
             DavScriptServer::status(201)}));
        auto d = client();
        writeFile(root + "/etc/params.dat", "abc\n");
        EXPECT_EQ(d->put((root + "/etc/params.dat").c_str(), -1), 201);
        EXPECT_EQ(d->put((root + "/etc/params.dat").c_str(), -1), 201);
        EXPECT_EQ(server.connections(), 2);
        server.stop();
    }
}

// A reply whose body comes late or in chunks is read whole: the next
// request on the same connection gets its own reply.
TEST_F(WebDavReply, LateAndChunkedBodiesKeepTheConnectionInStep)
{
    DavStep late;
    late.reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 20\r\n\r\n<html>";
    late.late = "not here</html";
    late.lateMs = 300;
    DavStep chunked;
    chunked.reply =
        "HTTP/1.1 207 Multi-Status\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n<D:multistatus/>\r\n";
    chunked.late = "0\r\n\r\n";
    chunked.lateMs = 100;
    ASSERT_TRUE(server.start(net, kPort, {late, chunked, DavScriptServer::status(201)}));
    auto d = client();
    std::string body;
    EXPECT_FALSE(d->get("/TestBox_moni.log", &body));
    EXPECT_TRUE(d->propfind(d->base(), 4));
    writeFile(root + "/etc/params.dat", "abc\n");
    EXPECT_EQ(d->put((root + "/etc/params.dat").c_str(), -1), 201);
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(WebDavReply, OversizedBodyIsSkipped)
{
    ASSERT_TRUE(
        server.start(net, kPort, {DavScriptServer::status(200, "", std::string(100000, 'b'))}));
    auto d = client();
    std::string body;
    EXPECT_TRUE(d->get("/TestBox_moni.log", &body));
    EXPECT_EQ(body.size(), size_t(WebDav::kReplyKeep));
    writeFile(root + "/etc/params.dat", "abc\n");
    EXPECT_EQ(d->put((root + "/etc/params.dat").c_str(), -1), 201);
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(WebDavReply, BodyThatNeverEndsClosesTheConnection)
{
    DavStep partial;
    partial.reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 50\r\n\r\nshort";
    ASSERT_TRUE(server.start(net, kPort, {partial, DavScriptServer::status(201)}));
    auto d = client();
    std::string body;
    const int64_t limit = d->replyLimitTicks;
    d->replyLimitTicks = kShortReplyLimit;
    EXPECT_FALSE(d->get("/TestBox_moni.log", &body));
    d->replyLimitTicks = limit;
    writeFile(root + "/etc/params.dat", "abc\n");
    EXPECT_EQ(d->put((root + "/etc/params.dat").c_str(), -1), 201);
    EXPECT_EQ(server.connections(), 2);
}

TEST_F(WebDavReply, SilenceIsNoReply)
{
    DavStep silent;
    silent.silent = true;
    struct Case {
        const char* name;
        int state;
    } const cases[] = {{"put", 15}, {"mkcol", 13}, {"get", 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(server.start(net, kPort, {silent}));
        auto d = client();
        d->replyLimitTicks = kShortReplyLimit;
        WebDav::setState(12);
        writeFile(root + "/etc/params.dat", "abc\n");
        const std::string name = c.name;
        if (name == "put") {
            EXPECT_EQ(d->put((root + "/etc/params.dat").c_str(), -1), -1);
        } else if (name == "mkcol") {
            EXPECT_EQ(d->mkcol(d->base(), 4), -1);
        } else {
            std::string body;
            EXPECT_FALSE(d->get("/x", &body));
        }
        EXPECT_EQ(WebDav::state(), c.state);
        EXPECT_FALSE(d->connected());
        server.stop();
    }
}

TEST_F(WebDavReply, GarbageStatusLine)
{
    DavStep garbage;
    garbage.reply = "SPAM 200 OK\r\n\r\n<html>";
    ASSERT_TRUE(server.start(net, kPort, {garbage, DavScriptServer::status(201)}));
    auto d = client();
    writeFile(root + "/etc/params.dat", "abc\n");
    EXPECT_EQ(d->put((root + "/etc/params.dat").c_str(), -1), -1);
    EXPECT_EQ(d->put((root + "/etc/params.dat").c_str(), -1), 201);
    EXPECT_EQ(server.connections(), 2);
}

TEST_F(WebDavReply, MakePathMakesEachMissingFolder)
{
    // PROPFIND /dav 404, MKCOL /dav/ 201; PROPFIND /dav/a 404, MKCOL 409,
    // PROPFIND 404, MKCOL 201; PROPFIND /dav/a/b 207.
    ASSERT_TRUE(server.start(net, kPort,
                             {DavScriptServer::status(404), DavScriptServer::status(201),
                              DavScriptServer::status(404), DavScriptServer::status(409),
                              DavScriptServer::status(404), DavScriptServer::status(201),
                              DavScriptServer::status(207)}));
    auto d = client();
    ASSERT_TRUE(d->addFolder("a/b"));
    EXPECT_TRUE(d->makePath());
    EXPECT_EQ(server.requestLines(),
              (std::vector<std::string>{"PROPFIND /dav HTTP/1.1", "MKCOL /dav/ HTTP/1.1",
                                        "PROPFIND /dav/a HTTP/1.1", "MKCOL /dav/a/ HTTP/1.1",
                                        "PROPFIND /dav/a HTTP/1.1", "MKCOL /dav/a/ HTTP/1.1",
                                        "PROPFIND /dav/a/b HTTP/1.1"}));
}

TEST_F(WebDavReply, MakePathFailsOnARefusal)
{
    ASSERT_TRUE(
        server.start(net, kPort, {DavScriptServer::status(404), DavScriptServer::status(403)}));
    auto d = client();
    EXPECT_FALSE(d->makePath());
    EXPECT_EQ(WebDav::state(), 13);
}

TEST_F(WebDavReply, RefusedConnection)
{
    auto d = client();
    writeFile(root + "/etc/params.dat", "abc\n");
    EXPECT_EQ(d->put((root + "/etc/params.dat").c_str(), -1), -1);
    EXPECT_EQ(WebDav::state(), 7);
}

}  // namespace
