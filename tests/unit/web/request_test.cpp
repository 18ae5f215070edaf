// The request line, head lines, bodies and admission of a web connection,
// driven through a socket pair.
#include "fixture.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>

#include <ostream>

using namespace web;

namespace {
struct LineCase {
    const char* name;
    std::string request;
    const char* statusLine;  // "" : no head at all
    const char* body;        // expected body, or null to skip the check
};
inline void PrintTo(const LineCase& c, std::ostream* os)
{
    *os << c.name;
}

std::string headOnly(const std::string& reqLine)
{
    return reqLine + "\r\n\r\n";
}
}  // namespace

class WebHttpRequestLine : public Conn, public ::testing::WithParamInterface<LineCase> {};

TEST_P(WebHttpRequestLine, AnswersByMethodVersionAndUri)
{
    const LineCase& c = GetParam();
    Reply r(exchange(c.request));
    EXPECT_EQ(r.statusLine, c.statusLine) << r.raw;
    EXPECT_EQ(r.hasHead, *c.statusLine != 0) << r.raw;
    if (c.body) {
        EXPECT_EQ(r.body, c.body);
    }
}

INSTANTIATE_TEST_SUITE_P(WebHttpConn, WebHttpRequestLine,
    ::testing::Values(
        LineCase{"Get", headOnly("GET /raw/a.txt HTTP/1.1"), "HTTP/1.1 200 OK", "hello file\n"},
        LineCase{"Get10", headOnly("GET /raw/a.txt HTTP/1.0"), "HTTP/1.1 200 OK", "hello file\n"},
        LineCase{"Head", headOnly("HEAD /raw/a.txt HTTP/1.1"), "HTTP/1.1 200 OK", ""},
        LineCase{"PostForm", "POST /form HTTP/1.1\r\nContent-Length: 7\r\n\r\na=1&b=2", "HTTP/1.1 200 OK",
                 "a=1\nb=2\n\r\n\r\n"},
        LineCase{"Delete", headOnly("DELETE /raw/a.txt HTTP/1.1"), "HTTP/1.1 501 Not Implemented", nullptr},
        LineCase{"Version12", headOnly("GET /raw/a.txt HTTP/1.2"), "HTTP/1.1 400 Bad Request", nullptr},
        LineCase{"Version20", headOnly("GET /raw/a.txt HTTP/2.0"), "HTTP/1.1 400 Bad Request", nullptr},
        LineCase{"VersionGarbage", headOnly("GET /raw/a.txt HTTX/1.1"), "HTTP/1.1 400 Bad Request", nullptr},
        // HTTP/0.9: served at once, the head lines are never read, no head.
        LineCase{"NoVersion", "GET /raw/a.txt\r\nthis line has no colon\r\n", "", "hello file\n"},
        LineCase{"Version09", "GET /raw/a.txt HTTP/0.9\r\n", "", "hello file\n"},
        LineCase{"SimpleHead", "HEAD /raw/a.txt\r\n", "HTTP/1.1 400 Bad Request", nullptr},
        LineCase{"Uri2048", headOnly("GET /" + std::string(2047, 'u') + " HTTP/1.1"), "HTTP/1.1 404 Not Found",
                 nullptr},
        LineCase{"Uri2049", headOnly("GET /" + std::string(2048, 'u') + " HTTP/1.1"),
                 "HTTP/1.1 400 Bad Request", nullptr},
        LineCase{"TrailingBlank", headOnly("GET /raw/a.txt HTTP/1.1 "), "HTTP/1.1 200 OK", "hello file\n"}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- head lines ----

namespace {
struct HeadCase {
    const char* name;
    std::string request;
    const char* field;
    const char* value;
};
inline void PrintTo(const HeadCase& c, std::ostream* os)
{
    *os << c.name;
}
}  // namespace

class WebHttpHeadLines : public Conn, public ::testing::WithParamInterface<HeadCase> {};

TEST_P(WebHttpHeadLines, FieldTakenAsTheRulesSay)
{
    const HeadCase& c = GetParam();
    Reply r(exchange(c.request));
    ASSERT_EQ(r.statusLine, "HTTP/1.1 200 OK") << r.raw;
    EXPECT_EQ(TestRouter::seen(c.field), c.value);
}

INSTANTIATE_TEST_SUITE_P(WebHttpConn, WebHttpHeadLines,
    ::testing::Values(
        HeadCase{"CrLf", "GET /short HTTP/1.1\r\nHost: h\r\n\r\n", "host", "h"},
        HeadCase{"BareLf", "GET /short HTTP/1.1\nHost: h\n\n", "host", "h"},
        HeadCase{"CrLfLf", "GET /short HTTP/1.1\r\nHost: h\r\n\n", "host", "h"},
        HeadCase{"LfCrLf", "GET /short HTTP/1.1\nHost: h\n\r\n", "host", "h"},
        HeadCase{"FirstCookieWins", "GET /short HTTP/1.1\r\nCookie: a=1\r\nCookie: b=2\r\n\r\n", "cookie", "a=1"},
        HeadCase{"Cookie2CountsAsCookie", "GET /short HTTP/1.1\r\nCookie2: c=3\r\nCookie: a=1\r\n\r\n", "cookie",
                 "c=3"},
        HeadCase{"LastUserAgentWins", "GET /short HTTP/1.1\r\nUser-Agent: one\r\nuser-agent: two\r\n\r\n",
                 "userAgent", "two"},
        HeadCase{"HostPortCut", "GET /short HTTP/1.1\r\nHost: h:8080\r\n\r\n", "host", "h"},
        HeadCase{"HostAsReceived", "GET /short HTTP/1.1\r\nHost: h:8080\r\n\r\n", "hostHeader", "h:8080"},
        HeadCase{"HostIpv6Literal", "GET /short HTTP/1.1\r\nHost: [2001:db8::1]:81\r\n\r\n", "host",
                 "[2001:db8::1]"},
        HeadCase{"HostWithMarkupIsAbsent", "GET /short HTTP/1.1\r\nHost: a<b\r\n\r\n", "host", "(none)"},
        HeadCase{"HostWithBlankIsAbsent", "GET /short HTTP/1.1\r\nHost: x y\r\n\r\n", "host", "(none)"},
        HeadCase{"HostEmptyPortIsAbsent", "GET /short HTTP/1.1\r\nHost: h:\r\n\r\n", "host", "(none)"},
        HeadCase{"FirstOriginWins", "GET /short HTTP/1.1\r\nOrigin: http://a\r\nOrigin: http://b\r\n\r\n", "origin",
                 "http://a"},
        HeadCase{"SecFetchSite", "GET /short HTTP/1.1\r\nSec-Fetch-Site: same-origin\r\n\r\n", "secFetchSite",
                 "same-origin"},
        HeadCase{"ValueAfterTabs", "GET /short HTTP/1.1\r\nReferer:\t \thttp://r/\r\n\r\n", "referer", "http://r/"}),
    [](const auto& i) { return std::string(i.param.name); });

namespace {
struct CutCase {
    const char* name;
    std::string request;
};
inline void PrintTo(const CutCase& c, std::ostream* os)
{
    *os << c.name;
}
}  // namespace

class WebHttpHeadCut : public Conn, public ::testing::WithParamInterface<CutCase> {};

TEST_P(WebHttpHeadCut, ConnectionEndsWithoutAResponse)
{
    bool closed = false;
    int fd = open();
    ASSERT_GE(fd, 0);
    writeAll(fd, GetParam().request);
    EXPECT_EQ(readUntilClose(fd, 3000, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(TestRouter::served.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(WebHttpConn, WebHttpHeadCut,
                         ::testing::Values(CutCase{"LineWithoutColon", "GET /short HTTP/1.1\r\nNoColonHere\r\n\r\n"},
                                           CutCase{"HeadOver8192", "GET /short HTTP/1.1\r\nX-Big: " +
                                                                       std::string(9000, 'x') + "\r\n\r\n"}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- bodies ----

namespace {
struct BodyCase {
    const char* name;
    std::string request;
    const char* statusLine;
    bool served;  // the router saw the request
};
inline void PrintTo(const BodyCase& c, std::ostream* os)
{
    *os << c.name;
}
std::string post(const std::string& path, const std::string& lengthLine, const std::string& body)
{
    return "POST " + path + " HTTP/1.1\r\n" + lengthLine + "\r\n" + body;
}
}  // namespace

class WebHttpBodies : public Conn, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(WebHttpBodies, LengthAndSizeDecide)
{
    const BodyCase& c = GetParam();
    Reply r(exchange(c.request));
    EXPECT_EQ(r.statusLine, c.statusLine) << r.raw;
    EXPECT_EQ(TestRouter::served.load() > 0, c.served);
}

INSTANTIATE_TEST_SUITE_P(WebHttpConn, WebHttpBodies,
    ::testing::Values(
        BodyCase{"NoLength", post("/form", "", "a=1"), "HTTP/1.1 400 Bad Request", false},
        BodyCase{"NegativeLength", post("/form", "Content-Length: -5\r\n", "a=1"), "HTTP/1.1 400 Bad Request",
                 false},
        BodyCase{"OverflowingLength", post("/form", "Content-Length: 99999999999\r\n", "a=1"),
                 "HTTP/1.1 400 Bad Request", false},
        BodyCase{"LengthWithSuffix", post("/form", "Content-Length: 3x\r\n", "a=1"), "HTTP/1.1 400 Bad Request",
                 false},
        BodyCase{"FormFits", post("/form", "Content-Length: 3\r\n", "a=1"), "HTTP/1.1 200 OK", true},
        BodyCase{"FormDoesNotFit", post("/form", "Content-Length: 9000\r\n", std::string(9000, 'a')),
                 "HTTP/1.1 413 Request Entity Too Large", false},
        BodyCase{"Chunked", post("/form", "Transfer-Encoding: chunked\r\n", "3\r\na=1\r\n0\r\n\r\n"),
                 "HTTP/1.1 411 Length Required", false}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(WebHttpConn, BodiesFormInPiecesIsServedWhole)
{
    int fd = open();
    writeAll(fd, "POST /form HTTP/1.1\r\nContent-Length: 12\r\n\r\nname=");
    usleep(100000);
    writeAll(fd, "value");
    usleep(100000);
    writeAll(fd, "&x");
    Reply r(readUntilClose(fd, 3000));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, "name=value\nx\n\r\n\r\n");
}

namespace {
// A multipart body with one file part.
std::string multipart(const std::string& data, std::string* request, const std::string& path = "/upload")
{
    const std::string b = "----xyzzy";
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"up.bin\"\r\n" +
                       "Content-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + b + "--\r\n";
    *request = "POST " + path + " HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=" + b +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return body;
}
}  // namespace

TEST_F(WebHttpConn, BodiesUploadStoredWithItsBytes)
{
    std::string data;
    for (int i = 0; i < (1 << 20); ++i)
        data += char('A' + (i * 7) % 26);
    std::string req;
    multipart(data, &req);
    int fd = open();
    std::thread w([&] { writeAll(fd, req); });
    Reply r(readUntilClose(fd, 5000));
    w.join();
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    // The digest of the pattern, computed here once.
    std::ofstream(www + "/sent.bin", std::ios::binary) << data;
    std::string want = th::out("sha256sum " + www + "/sent.bin | cut -d' ' -f1");
    want.pop_back();
    EXPECT_EQ(r.body, std::to_string(data.size()) + " " + want + "\r\n\r\n");
    EXPECT_EQ(TestRouter::seen("uploadName"), "up.bin");
}

TEST_F(WebHttpConn, BodiesUploadOverTheLimitIsReadNotStored)
{
    std::string req;
    multipart(std::string(10240001, 'z'), &req);
    int fd = open();
    std::thread w([&] { writeAll(fd, req); });
    Reply r(readUntilClose(fd, 8000));
    w.join();
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, "no file\r\n\r\n");
}

namespace {
// An upload the appliance cannot store, and how the test brings it about.
struct StoreFailCase {
    const char* name;
    bool tmpMissing;   // no temporary directory: the file cannot be created
    rlim_t sizeLimit;  // RLIM_INFINITY, or writes beyond it fail (a full disk)
};
inline void PrintTo(const StoreFailCase& c, std::ostream* os)
{
    *os << c.name;
}
int tempFilesOpen();
}  // namespace

class WebHttpUploadNotStored : public Conn, public ::testing::WithParamInterface<StoreFailCase> {
protected:
    void TearDown() override
    {
        rlimit rl{RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &rl);
        Conn::TearDown();
    }
};

TEST_P(WebHttpUploadNotStored, AnsweredWithAnErrorAndTheServerGoesOn)
{
    const StoreFailCase& c = GetParam();
    signal(SIGXFSZ, SIG_IGN);
    if (c.tmpMissing) {
        ASSERT_EQ(th::sh("rm -rf " + root.root() + "/tmp"), 0);
    }
    rlimit rl{c.sizeLimit, RLIM_INFINITY};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &rl), 0);
    std::string req;
    multipart(std::string(1 << 20, 'q'), &req);
    req.insert(req.find("\r\n") + 2, "Connection: keep-alive\r\n");
    const int servedBefore = TestRouter::served;
    int fd = open();
    std::thread w([&] { writeAll(fd, req); });
    bool closed = false;
    Reply r(readUntilClose(fd, 5000, &closed));
    w.join();
    // The whole body was read: an answer and an orderly close, no reset.
    EXPECT_EQ(r.statusLine, "HTTP/1.1 500 Server Error") << r.raw.substr(0, 300);
    EXPECT_NE(r.body.find("<H1>500 Server Error</H1>"), std::string::npos) << r.body;
    EXPECT_TRUE(closed);
    // No handler was told of an upload it does not have.
    EXPECT_EQ(TestRouter::served, servedBefore);
    EXPECT_EQ(tempFilesOpen(), 0);
    // The next connection is served as usual.
    Reply next(exchange("GET /raw/a.txt HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(next.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(next.body, "hello file\n");
}

INSTANTIATE_TEST_SUITE_P(WebHttpConn, WebHttpUploadNotStored,
    ::testing::Values(StoreFailCase{"NoTemporaryDirectory", true, RLIM_INFINITY},
                      // Writes beyond 64 KiB fail with EFBIG, as on a full disk.
                      StoreFailCase{"WriteFails", false, 65536}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- admission ----

namespace {
int tempFilesOpen()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = d ? readdir(d) : nullptr) {
        char target[512] = "";
        std::string p = std::string("/proc/self/fd/") + e->d_name;
        ssize_t k = readlink(p.c_str(), target, sizeof target - 1);
        if (k > 0 && std::string(target, size_t(k)).find("/tmp/temp.") != std::string::npos)
            ++n;
    }
    if (d)
        closedir(d);
    return n;
}
}  // namespace

TEST_F(WebHttpConn, AdmissionRefusalAnswersAtOnceAndCutsTheSender)
{
    std::string req;
    multipart(std::string(10 * 1000 * 1000, 'r'), &req, "/refuse");
    int fd = open();
    std::atomic<size_t> sent{0};
    std::thread w([&] {
        size_t off = 0;
        while (off < req.size()) {
            ssize_t n = write(fd, req.data() + off, std::min<size_t>(65536, req.size() - off));
            if (n <= 0)
                break;
            off += size_t(n);
            sent = off;
        }
    });
    const auto t0 = std::chrono::steady_clock::now();
    Reply r(readResponse(fd, 3000));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(tempFilesOpen(), 0);
    w.join();
    EXPECT_EQ(r.statusLine, "HTTP/1.1 403 Forbidden");
    EXPECT_LT(ms, 1000);
    EXPECT_LT(sent.load(), req.size()) << "the drain must stop reading";
    EXPECT_EQ(TestRouter::served.load(), 0);
}

TEST_F(WebHttpConn, AConnectionReadingABodysRestDoesNotHoldUpTheNext)
{
    // A form too long for the input buffer is refused at its head; at its
    // end the connection reads what the client still sends, for up to 2 s.
    // This client sends no more and keeps its socket open.
    int fd = open();
    ASSERT_TRUE(writeAll(fd, "POST /form HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                             "Content-Length: 20000\r\n\r\n" +
                                 std::string(100, 'a')));
    std::string head;
    char c;
    pollfd p{fd, POLLIN, 0};
    while (head.find("\r\n\r\n") == std::string::npos && poll(&p, 1, 3000) > 0 && read(fd, &c, 1) == 1)
        head += c;
    EXPECT_EQ(Reply(head).statusLine, "HTTP/1.1 413 Request Entity Too Large");
    usleep(200 * 1000);  // its end is reading by now
    const auto t0 = std::chrono::steady_clock::now();
    Reply next(exchange("GET /raw/a.txt HTTP/1.1\r\n\r\n"));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(next.statusLine, "HTTP/1.1 200 OK");
    EXPECT_LT(ms, 1000) << "the next connection waited for the drain";
}

TEST_F(WebHttpConn, AdmissionSeesTheHeadBeforeAnyBody)
{
    int fd = open();
    writeAll(fd, "POST /moved HTTP/1.1\r\nContent-Length: 100\r\n\r\n");
    Reply r(readResponse(fd, 3000));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 302 Moved Temporarily");
    EXPECT_EQ(r.header("Location"), "/elsewhere.html");
    EXPECT_EQ(TestRouter::admitted.load(), 1);
}
