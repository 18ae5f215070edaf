// Response heads and bodies, HEAD, keep-alive and content types.
#include "fixture.h"
#include "template_file.h"

#include <dirent.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <ostream>

using namespace web;

namespace {
// Builds the header lines every expected reply here shares, in the order they must appear;
// connection defaults to "close", the value every case built from it expects.
std::string common(const char* connection = "close")
{
    return std::string("Date: ") + kFixedDate + "\r\nServer: Vyr HTTP Server\r\nConnection: " + connection +
           "\r\nAccept-Charset: UTF-8\r\n";
}

// Expected bytes of a whole error reply: status line, the common lines, an HTML content type, then
// a page whose title and first heading both repeat the title argument and whose text follows on
// its own line.
std::string errorPage(const std::string& statusLine, const std::string& title, const std::string& text)
{
    return "HTTP/1.1 " + statusLine + "\r\n" + common() + "Content-Type: text/html; charset=UTF-8\r\n\r\n" +
           "<HTML><HEAD><TITLE>" + title + "</TITLE></HEAD>\n<BODY><H1>" + title + "</H1>\n" + text +
           "\n</BODY></HTML>\n";
}

// One byte-for-byte case: the raw request written and the full reply expected for it.
struct PageCase {
    const char* name;
    std::string request;
    std::string response;
};
// Lets gtest name a failing case by its name instead of dumping the struct's bytes.
inline void PrintTo(const PageCase& c, std::ostream* os)
{
    *os << c.name;
}
}  // namespace

// Conn supplies exchange; the parameter interface feeds one PageCase to each instance.
class WebHttpResponses : public Conn, public ::testing::WithParamInterface<PageCase> {};

TEST_P(WebHttpResponses, ByteForByte)
{
    // The whole reply, head and body, must match exactly, so any change to header order, spacing
    // or page wording breaks these cases.
    EXPECT_EQ(exchange(GetParam().request), GetParam().response);
}

// HTTP/1.2 gets 400; the 404 text echoes the path only up to the first '<' or '?', so markup from
// the URL never reaches the page; PUT gets 501; chunked without a Content-Length gets 411; a
// Content-Length of 8200 gets 413 before any body is sent; the short answer's length 9 is "short"
// plus two CRLFs; the attachment's charset follows the filename while its Content-Type has none.
// The last argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P(WebHttpConn, WebHttpResponses,
    ::testing::Values(
        PageCase{"BadRequest", "GET / HTTP/1.2\r\n\r\n",
                 errorPage("400 Bad Request", "400 Bad Request",
                           "Your client has issued a malformed or illegal request.")},
        PageCase{"NotFoundEchoesUpToMarkup", "GET /x<script>?a=b HTTP/1.1\r\n\r\n",
                 errorPage("404 Not Found", "404 Not Found", "The requested URL /x was not found on this server.")},
        PageCase{"NotFoundEchoesUpToQuery", "GET /nope?<b> HTTP/1.1\r\n\r\n",
                 errorPage("404 Not Found", "404 Not Found",
                           "The requested URL /nope was not found on this server.")},
        PageCase{"ServerError", "GET /fail HTTP/1.1\r\n\r\n",
                 errorPage("500 Server Error", "500 Server Error",
                           "The server encountered an internal error and could not complete your request.")},
        PageCase{"NotImplemented", "PUT /x HTTP/1.1\r\n\r\n",
                 errorPage("501 Not Implemented", "501 Not Implemented", "POST to non-script is not supported.")},
        PageCase{"Forbidden", "POST /refuse HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
                 errorPage("403 Forbidden", "403 Forbidden", "The request was refused.")},
        PageCase{"LengthRequired", "POST /form HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                 errorPage("411 Length Required", "411 Length Required",
                           "A request body needs a Content-Length.")},
        PageCase{"TooLarge", "POST /form HTTP/1.1\r\nContent-Length: 8200\r\n\r\n",
                 errorPage("413 Request Entity Too Large", "413 Request Entity Too Large",
                           "The request body is too large.")},
        PageCase{"Moved", "POST /moved HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
                 "HTTP/1.1 302 Moved Temporarily\r\n" + common() +
                     "Content-Type: text/html; charset=UTF-8\r\nLocation: /elsewhere.html\r\n\r\n"
                     "<HTML><HEAD><TITLE>302 Moved Temporarily</TITLE></HEAD>\n<BODY>\n<H1>302 Moved</H1>The "
                     "document has moved\n<A HREF=\"/elsewhere.html\">here</A>.\n</BODY></HTML>\n"},
        PageCase{"ShortAnswer", "GET /short HTTP/1.1\r\n\r\n",
                 "HTTP/1.1 200 OK\r\n" + common() +
                     "Cache-Control: no-cache\r\nContent-Length: 9\r\nContent-Type: text/plain; "
                     "charset=UTF-8\r\nPragma: No-cache\r\n\r\nshort\r\n\r\n"},
        PageCase{"AttachmentNameBeforeCharset", "GET /attach HTTP/1.1\r\n\r\n",
                 "HTTP/1.1 200 OK\r\n" + common() +
                     "Cache-Control: no-cache\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n"
                     "Content-disposition: attachment; filename=params.txt; charset=UTF-8\r\n"
                     "Pragma: No-cache\r\n\r\nx\r\n\r\n"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(WebHttpConn, ResponsesPageHeadCarriesTheCacheLines)
{
    // Reply exposes the status line, header lookup and body of the exchange so single fields can
    // be checked.
    Reply r(exchange("GET /tpl/page.html HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    // A template page also carries X-Frame-Options: deny besides the cache lines.
    EXPECT_EQ(r.header("X-Frame-Options"), "deny");
    EXPECT_EQ(r.header("Pragma"), "No-cache");
    EXPECT_EQ(r.header("Date"), kFixedDate);
    // 12 is the length of "<p>page</p>\n": 3 + 4 + 4 + 1 bytes.
    EXPECT_EQ(r.header("Content-Length"), "12");
    EXPECT_EQ(r.body, "<p>page</p>\n");
}

// Only a stored file may come from a browser's cache: an answer made for
// the request (a page's own text, a stream) is polled by the pages' script
// and must be fetched anew every time.
struct CacheCase {
    const char* name;
    const char* path;
    // True when the reply must carry a Last-Modified line and neither no-cache line.
    bool cacheable;
};
inline void PrintTo(const CacheCase& c, std::ostream* os)
{
    *os << c.name;
}

class WebHttpCacheLines : public Conn, public ::testing::WithParamInterface<CacheCase> {};

TEST_P(WebHttpCacheLines, OnlyAFileIsCacheable)
{
    // Both methods must give the same cache lines, so a HEAD never tells a browser something
    // different from its GET.
    for (const char* method : {"GET", "HEAD"}) {
        Reply r(exchange(std::string(method) + " " + GetParam().path + " HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK") << method;
        if (GetParam().cacheable) {
            EXPECT_EQ(r.header("Cache-Control"), "") << method;
            EXPECT_EQ(r.header("Pragma"), "") << method;
            // A stored file carries a real modification time: present, and not the epoch date that
            // a zero time prints as.
            EXPECT_NE(r.header("Last-Modified"), "") << method;
            EXPECT_NE(r.header("Last-Modified"), "Thu, 01 Jan 1970 00:00:00 GMT") << method;
        } else {
            EXPECT_EQ(r.header("Cache-Control"), "no-cache") << method;
            EXPECT_EQ(r.header("Pragma"), "No-cache") << method;
            // Answers made per request may leave Last-Modified out, but must never send the epoch
            // date.
            EXPECT_NE(r.header("Last-Modified"), "Thu, 01 Jan 1970 00:00:00 GMT") << method;
        }
    }
}

// The stream asks for 100 bytes of /pipe; the template page counts as made for the request, not as
// a stored file.
INSTANTIATE_TEST_SUITE_P(WebHttpConn, WebHttpCacheLines,
                         ::testing::Values(CacheCase{"StoredFile", "/raw/a.txt", true},
                                           CacheCase{"OwnShortText", "/short", false},
                                           CacheCase{"Stream", "/pipe?100", false},
                                           CacheCase{"TemplatePage", "/tpl/page.html", false}),
                         [](const auto& i) { return std::string(i.param.name); });

// expand copies the file into the caller's buffer up to the limit and stops at the terminator
// byte. Both 0xFF and NUL stop the copy; ten bytes at a limit of 10 fit exactly; sixteen bytes at
// a limit of 10 copy 11 and then append a note naming 11.
TEST(WebHttpTemplateCopier, LimitTerminatorAndOverrun)
{
    const struct {
        const char* name;
        std::string text;
        int limit;
        int terminator;
        std::string out;
    } cases[] = {
        {"Whole", "abc\ndef", 100, 0xFF, "abc\ndef"},
        {"StopsAtTheTerminator", std::string("abc\xff" "def", 7), 100, 0xFF, "abc"},
        {"NulTerminator", std::string("ab\0cd", 5), 100, 0, "ab"},
        {"OverrunNoted", "0123456789abcdef", 10, 0xFF, "0123456789a\n<br>ERROR BUFFER OVERRUN?! (11) <br>\n"},
        {"EndsExactlyAtTheLimit", "0123456789", 10, 0xFF, "0123456789"},
    };
    for (const auto& c : cases) {
        // tmpfile gives an anonymous file; it is written and rewound so expand reads from its
        // start.
        FILE* f = tmpfile();
        ASSERT_NE(f, nullptr);
        fwrite(c.text.data(), 1, c.text.size(), f);
        rewind(f);
        TemplateFile t(nullptr, f);
        // The caller keeps 1024 bytes behind the limit.
        std::vector<char> page(size_t(c.limit) + 1024, '#');
        // The return value counts every byte written, the overrun note included.
        const int n = t.expand(page.data(), c.limit, int(0x80000000u), c.terminator);
        EXPECT_EQ(std::string(page.data(), size_t(n)), c.out) << c.name;
    }
}

// ---- HEAD ----

namespace {
// A path and the status line its HEAD must give.
struct HeadKind {
    const char* name;
    const char* path;
    const char* statusLine;
};
inline void PrintTo(const HeadKind& c, std::ostream* os)
{
    *os << c.name;
}
}  // namespace

class WebHttpHead : public Conn, public ::testing::WithParamInterface<HeadKind> {};

TEST_P(WebHttpHead, HeadOnlyNeverABody)
{
    const HeadKind& k = GetParam();
    // GET first, so the HEAD's Content-Length and Content-Type can be compared with the full
    // answer's; for the pipe, whose length is open, both may be absent and still agree.
    Reply get(exchange(std::string("GET ") + k.path + " HTTP/1.1\r\n\r\n"));
    Reply head(exchange(std::string("HEAD ") + k.path + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(head.statusLine, k.statusLine) << head.raw;
    // hasHead confirms a head arrived at all, so an empty body is not mistaken for a silent close.
    EXPECT_TRUE(head.hasHead);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("Content-Length"), get.header("Content-Length"));
    EXPECT_EQ(head.header("Content-Type"), get.header("Content-Type"));
}

// Error replies are included: a 404 and a 500 must also drop their page on HEAD. /rawpipe is a
// pipe that writes its own head.
INSTANTIATE_TEST_SUITE_P(WebHttpConn, WebHttpHead,
                         ::testing::Values(HeadKind{"File", "/raw/a.txt", "HTTP/1.1 200 OK"},
                                           HeadKind{"Pipe", "/pipe?5000", "HTTP/1.1 200 OK"},
                                           HeadKind{"PipeWithItsOwnHead", "/rawpipe", "HTTP/1.1 200 OK"},
                                           HeadKind{"Template", "/tpl/page.html", "HTTP/1.1 200 OK"},
                                           HeadKind{"ShortAnswer", "/short", "HTTP/1.1 200 OK"},
                                           HeadKind{"NotFound", "/nope", "HTTP/1.1 404 Not Found"},
                                           HeadKind{"Failure", "/fail", "HTTP/1.1 500 Server Error"}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- sending ----

TEST_F(WebHttpConn, SendPipeOfOneMebibyteArrivesWhole)
{
    // 1 << 20 is 1048576 bytes; 5000 is handed to exchange for this large transfer.
    const long n = 1 << 20;
    Reply r(exchange("GET /pipe?" + std::to_string(n) + " HTTP/1.1\r\n\r\n", 5000));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.header("Connection"), "close");  // an open length ends with the connection
    ASSERT_EQ(long(r.body.size()), n);
    long bad = 0;
    // Counts every mismatch against pipeByte rather than stopping at the first, so one check
    // reports the total.
    for (long i = 0; i < n; ++i)
        bad += r.body[size_t(i)] != pipeByte(i);
    EXPECT_EQ(bad, 0);
}

TEST_F(WebHttpConn, SendEmptyFileGivesAHeadOnly)
{
    // An empty stored file still gets a 200 head, and its body must be empty rather than an error
    // page.
    Reply r(exchange("GET /raw/empty.txt HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, "");
}

// ---- keep-alive ----

namespace {
// A GET that asks for the connection to stay open.
std::string keepAliveGet(const std::string& path)
{
    return "GET " + path + " HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
}
}  // namespace

TEST_F(WebHttpConn, KeepAliveCountsDownToTheSixteenthRequest)
{
    // One socket for all sixteen requests, so each answer must arrive on the same connection.
    int fd = open();
    for (int i = 0; i < 16; ++i) {
        ASSERT_TRUE(writeAll(fd, keepAliveGet("/raw/a.txt")));
        Reply r(readResponse(fd));
        ASSERT_EQ(r.statusLine, "HTTP/1.1 200 OK") << "request " << i + 1;
        EXPECT_EQ(r.body, "hello file\n");
        // The max value counts the requests left: request 1 gets max=15, request 15 max=1, and
        // request 16 is answered with close.
        if (i < 15) {
            EXPECT_EQ(r.header("Connection"), "Keep-Alive");
            EXPECT_EQ(r.header("Keep-Alive"), "timeout=5, max=" + std::to_string(15 - i));
        } else {
            EXPECT_EQ(r.header("Connection"), "close");
        }
    }
    bool closed = false;
    // After the sixteenth reply the server closes without sending anything more.
    EXPECT_EQ(readUntilClose(fd, 2000, &closed), "");
    EXPECT_TRUE(closed);
}

namespace {
// The connection threads of the process by thread id: their names
// ("slot:task", as the threads page reads them).
std::map<int, std::string> httpThreads()
{
    // Linux lists each thread of the process under /proc/self/task, and its comm file holds the
    // thread's name. A failed opendir ends the loop at once and yields an empty map; "." and ".."
    // are skipped.
    std::map<int, std::string> out;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(f, name);
        // Only names containing ":HTTP_" count, keyed by the numeric thread id taken from the
        // directory name.
        if (name.find(":HTTP_") != std::string::npos)
            out[std::atoi(e->d_name)] = name;
    }
    if (d)
        closedir(d);
    return out;
}

// The task names in the table (under its lock).
std::vector<std::string> tableNames()
{
    std::vector<std::string> names;
    // If the lock cannot be taken the list comes back empty; null table entries are skipped.
    if (!Task::lockTable())
        return names;
    for (Task* t : Task::tasks)
        if (t)
            names.push_back(t->name());
    Task::unlockTable();
    return names;
}

// Polls done every 2 ms until it holds or ms milliseconds pass; done is checked before the
// deadline, so a condition already true returns at once.
bool waitUntil(const std::function<bool()>& done, int ms = 3000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        usleep(2000);
    }
    return true;
}
}  // namespace

// Each request of a connection is a task of its own ("HTTP_1", then
// "HTTP_2"), all on the thread the connection started with.
TEST_F(WebHttpConn, KeepAliveSuccessorsRunOnTheConnectionsThread)
{
    int fd = open();
    std::map<int, std::string> threads;
    // Waits until exactly one connection thread exists before recording its id.
    ASSERT_TRUE(waitUntil([&] {
        threads = httpThreads();
        return threads.size() == 1;
    }));
    const int tid = threads.begin()->first;
    // The first request runs as HTTP_1 on slot 0.
    EXPECT_EQ(threads.begin()->second, "0:HTTP_1");
    EXPECT_EQ(tableNames(), std::vector<std::string>{"HTTP_1"});
    for (int i = 0; i < 16; ++i) {
        ASSERT_TRUE(writeAll(fd, keepAliveGet("/raw/a.txt")));
        Reply r(readResponse(fd));
        ASSERT_EQ(r.statusLine, "HTTP/1.1 200 OK") << "request " << i + 1;
        // The sixteenth reply closes the connection, so there is no successor to wait for.
        if (i == 15)
            break;
        // The successor waits for the next request: one task, one thread.
        EXPECT_TRUE(waitUntil([&] {
            threads = httpThreads();
            // One live request, one task and one HTTP thread named for HTTP_2 must all hold
            // together; that thread's id must then equal the one recorded at the start.
            return HttpRequest::live.load() == 1 && Task::tasksAlive.load() == 1 && threads.size() == 1 &&
                   threads.begin()->second == "0:HTTP_2";
        })) << "request " << i + 1 << ": " << threads.size() << " threads, live " << HttpRequest::live.load();
        EXPECT_EQ(threads.begin()->first, tid);
        EXPECT_EQ(tableNames(), std::vector<std::string>{"HTTP_2"});
        if (i == 0) {
            // A reload reaches the waiting successor and leaves it waiting.
            EXPECT_EQ(Task::postByName("HTTP_2", &pmDoHUp), 1);
        }
    }
    bool closed = false;
    EXPECT_EQ(readUntilClose(fd, 2000, &closed), "");
    EXPECT_TRUE(closed);
    // After the close every task and HTTP thread must be gone.
    EXPECT_TRUE(waitUntil([] { return Task::tasksAlive.load() == 0 && httpThreads().empty(); }));
}

namespace {
struct KaCase {
    const char* name;
    std::string request;
    const char* connection;
    // Whether the socket must still be open after the reply.
    bool staysOpen;
};
inline void PrintTo(const KaCase& c, std::ostream* os)
{
    *os << c.name;
}
}  // namespace

class WebHttpKeepAlive : public Conn, public ::testing::WithParamInterface<KaCase> {};

TEST_P(WebHttpKeepAlive, ConnectionLineDecides)
{
    const KaCase& c = GetParam();
    int fd = open();
    writeAll(fd, c.request);
    Reply r(readResponse(fd));
    EXPECT_EQ(r.header("Connection"), c.connection) << r.raw;
    bool closed = false;
    // 300 is the wait handed to readUntilClose: a kept connection must still be open when it
    // returns, a closing one must be closed by then.
    readUntilClose(fd, 300, &closed);
    EXPECT_EQ(closed, !c.staysOpen);
}

// Matching ignores case and takes KEEP_ALIVE with an underscore; of two Connection lines the later
// wins; a 404 and a pipe close even when keep-alive was asked for, the pipe because its open
// length ends with the connection.
INSTANTIATE_TEST_SUITE_P(WebHttpConn, WebHttpKeepAlive,
    ::testing::Values(
        KaCase{"LowerCase", keepAliveGet("/raw/a.txt"), "Keep-Alive", true},
        KaCase{"UpperUnderscore", "GET /raw/a.txt HTTP/1.1\r\nConnection: KEEP_ALIVE\r\n\r\n", "Keep-Alive", true},
        KaCase{"NoConnectionLine", "GET /raw/a.txt HTTP/1.1\r\n\r\n", "close", false},
        KaCase{"LaterCloseWins",
               "GET /raw/a.txt HTTP/1.1\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", "close", false},
        KaCase{"NotFound", keepAliveGet("/nope"), "close", false},
        KaCase{"Pipe", keepAliveGet("/pipe?10"), "close", false}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(WebHttpConn, KeepAlivePipelinedRequestsAnsweredInOrder)
{
    int fd = open();
    // All three requests go in one write; the third has no Connection line, so its reply closes
    // and is read to the end.
    writeAll(fd, keepAliveGet("/raw/a.txt") + keepAliveGet("/short") + "GET /raw/page.html HTTP/1.1\r\n\r\n");
    Reply first(readResponse(fd));
    Reply second(readResponse(fd));
    Reply third(readUntilClose(fd, 2000));
    EXPECT_EQ(first.body, "hello file\n");
    EXPECT_EQ(second.body, "short\r\n\r\n");
    EXPECT_EQ(third.body, "<p>page</p>\n");
    EXPECT_EQ(third.header("Connection"), "close");
}

TEST_F(WebHttpConn, KeepAliveFormPostThenNextRequest)
{
    int fd = open();
    // The body "a=1" is exactly its Content-Length of 3, so the next request starts straight after
    // it in the same write.
    writeAll(fd, "POST /form HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\na=1" +
                     keepAliveGet("/raw/a.txt"));
    Reply first(readResponse(fd));
    Reply second(readResponse(fd));
    // The form's answer is its body followed by a newline and two CRLFs.
    EXPECT_EQ(first.body, "a=1\n\r\n\r\n");
    EXPECT_EQ(second.body, "hello file\n");
}

TEST_F(WebHttpConn, KeepAliveIdleSuccessorClosedAfterTheTimeout)
{
    int fd = open();
    writeAll(fd, keepAliveGet("/raw/a.txt"));
    Reply r(readResponse(fd));
    ASSERT_EQ(r.header("Connection"), "Keep-Alive");
    // Timed from the keep-alive reply: the close must come near the 5 s announced in timeout=5,
    // within 0.8 s; readUntilClose gets 8000 so a late close still shows.
    const auto t0 = std::chrono::steady_clock::now();
    bool closed = false;
    readUntilClose(fd, 8000, &closed);
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(closed);
    EXPECT_NEAR(s, 5.0, 0.8);
}

// ---- content types ----

struct MimeCase {
    const char* uri;
    const char* type;
};

TEST(WebHttpMime, ByTheLastExtensionIgnoringCase)
{
    // Case is ignored (.Png, .JPEG); only the last extension counts, so .tar.gz is looked up as
    // gz; .PDF has no row and falls back to text/html; a 12-character extension starting with txt
    // is not taken for txt; no extension, empty and null all give text/html.
    const MimeCase cases[] = {
        {"/a.Png", "image/png"},
        {"/a.PDF", "text/html"},
        {"/a.jpe", "image/jpeg"},
        {"/a.JPEG", "image/jpeg"},
        {"/x.tar.gz", "application/zip"},
        {"/s.css", "text/css"},
        {"/t.text", "text/plain"},
        {"/j.js", "application/x-javascript"},
        {"/b.bin", "application/octet-stream"},
        {"/long.abcdefghijkl", "text/html"},  // 12 characters: cut to 11, no row
        {"/long.txtxxxxxxxxx", "text/html"},
        {"/noext", "text/html"},
        {"", "text/html"},
        {nullptr, "text/html"},
    };
    for (const MimeCase& c : cases)
        EXPECT_STREQ(mimeType(c.uri), c.type) << (c.uri ? c.uri : "(null)");
}

TEST(WebHttpDate, AlwaysTwentyNineCharacters)
{
    const struct {
        time_t t;
        const char* text;
    } cases[] = {
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
    };
    for (const auto& c : cases) {
        // 32 bytes hold the 29 characters and the closing NUL. 4102444799 lies beyond the 32-bit
        // signed range, so it needs a 64-bit time_t; 0 is the epoch and 951782400 a leap day.
        char out[32];
        httpDate(c.t, out);
        EXPECT_STREQ(out, c.text);
        EXPECT_EQ(std::strlen(out), 29u);
    }
}
