// Page streaming: a streamer task writes a body into a pipe that a real
// connection (on a socket pair) forwards to the client.
#include "htmlstrm.h"
#include "http_request.h"
#include "page_logic.h"
#include "sock_harness.h"
#include "tcp.h"
#include "usbsrv_status.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One mebibyte, 1,048,576 bytes: the body bigBody streams and LargeBodyArrivesWhole expects.
constexpr int kMiB = 1 << 20;

// -99 is the value SetUp puts back, so it means that no callback stored a result in this test.
std::atomic<int> g_result{-99};   // what the last callback's writes gave
std::atomic<bool> g_ended{false};  // the last callback has returned
// Copied into each streamer that StreamLogic::serve makes; SetUp restores 60000 before each test.
std::atomic<int> g_writeTimeoutMs{60000};

// A letter chosen by the byte's offset modulo 26, so offset 27 gives 'b'. Checking every offset
// catches bytes lost, repeated or reordered, not just a wrong length.
char patternByte(long i)
{
    return char('a' + i % 26);
}

void emptyBody(HtmlStreamer*)
{
    g_ended = true;
}

void bigBody(HtmlStreamer* s)
{
    std::vector<char> chunk(7000);
    long sent = 0;
    int ok = 1;
    while (ok && sent < kMiB) {
        // Chunks of 7000 bytes: 149 of them make 1,043,000, so the 150th is cut to the 5,576 bytes
        // left.
        const int n = int(std::min<long>(long(chunk.size()), kMiB - sent));
        for (int i = 0; i < n; ++i)
            chunk[size_t(i)] = patternByte(sent + i);
        ok = s->write(chunk.data(), n);
        sent += n;
    }
    // A failed write gives -1; otherwise the result is the streamer's own count of bytes written.
    g_result = ok ? s->bytesWritten : -1;
    g_ended = true;
}

// Writes until a write fails.
void endlessBody(HtmlStreamer* s)
{
    const std::string chunk(4096, 'e');
    // The loop ends only when write returns 0, as it does in the tests below when the client
    // leaves or the write limit passes.
    while (s->write(chunk.data(), int(chunk.size()))) {
    }
    g_result = s->bytesWritten;
    g_ended = true;
}

void printfBody(HtmlStreamer* s)
{
    const std::string text(5000, 'p');
    // The result is what printf returned; PrintfCutsAt4095 expects 4095 of the 5000 characters.
    g_result = s->printf("%s", text.c_str());
    g_ended = true;
}

void statusBody(HtmlStreamer* s)
{
    usb_srv_status(s);
    g_ended = true;
}

// Streams the page named by the path.
class StreamLogic : public PageLogic {
public:
    // Every request is admitted and dispatched straight to serve.
    bool admit(HttpRequest*) override { return true; }
    bool dispatch(HttpRequest* req) override { return serve(req); }
    bool serve(HttpRequest* req) override
    {
        struct Route {
            const char* path;
            void (*body)(HtmlStreamer*);
        };
        // Each route is matched by strcmp against the whole req->uri, and the first equal path
        // wins.
        const Route routes[] = {
            {"/empty", emptyBody}, {"/big", bigBody}, {"/endless", endlessBody},
            {"/printf", printfBody}, {"/usb", statusBody},
        };
        for (const Route& r : routes) {
            if (std::strcmp(req->uri, r.path) != 0)
                continue;
            // Every streamed page is answered as text/plain.
            req->mimeOverride = "text/plain";
            HtmlStreamer* s = new HtmlStreamer("HStreamer", 0);
            s->callback = r.body;
            // Each streamer takes the write limit that is current when it is made.
            s->writeTimeoutMs = g_writeTimeoutMs;
            // launch's result goes straight to respond. A negative result is answered with 500, as
            // in NoPipeGives500. A positive one holds the pipe's read end above the low byte, with
            // HttpRequest::PIPE_READ in the low byte, as WriteGivesUpWhenNobodyReads checks.
            return req->respond(s->launch());
        }
        // A path with no route is answered with respond(0).
        return req->respond(0);
    }
};

PageLogic* logic()
{
    // One StreamLogic, made on the first call and shared by every connection of every test.
    static PageLogic* l = new StreamLogic;
    return l;
}

// A connection task on a socket pair; the test holds the client's end.
int connect(const std::string& uri)
{
    // sv[0] becomes the connection's socket; sv[1] is the client's end, which the test reads and
    // writes.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return -1;
    TcpConnection* c = new TcpConnection;
    c->fd = sv[0];
    c->family = AF_UNIX;
    c->type = SOCK_STREAM;
    c->state = Connection::Connected;
    HttpRequest* r = new HttpRequest(c, false, logic());
    // If start fails, the request is deleted and the client's end is closed, so the caller sees
    // -1.
    if (r->start(0x10000) < 0) {
        delete r;
        close(sv[1]);
        return -1;
    }
    // Written after the task starts; the socket pair buffers the request until the task reads it.
    const std::string req = "GET " + uri + " HTTP/1.1\r\nHost: 198.18.0.2\r\n\r\n";
    if (write(sv[1], req.data(), req.size()) != ssize_t(req.size())) {
        close(sv[1]);
        return -1;
    }
    return sv[1];
}

// Everything until the connection closes (at most ms of silence).
std::string readAll(int fd, int ms = 10000)
{
    std::string out;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Silence for ms milliseconds ends the read with "(silent)" appended, so a connection that
        // never closes shows up in the compared text instead of hanging the test.
        if (poll(&p, 1, ms) <= 0)
            return out + "(silent)";
        const ssize_t n = read(fd, buf, sizeof buf);
        // 0 is the end of the stream and a negative value an error; both return what has arrived
        // so far.
        if (n <= 0)
            return out;
        out.append(buf, size_t(n));
    }
}

std::string bodyOf(const std::string& reply)
{
    // The body starts after the first blank line; a reply without one has an empty body.
    const size_t e = reply.find("\r\n\r\n");
    return e == std::string::npos ? "" : reply.substr(e + 4);
}

bool waitFor(const std::atomic<bool>& flag, int ms)
{
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    // Checks every 5 ms until the flag is set or ms milliseconds pass, then returns the flag as it
    // stands.
    while (!flag && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return flag;
}

class WebStream : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_result = -99;
        g_ended = false;
        g_writeTimeoutMs = 60000;
    }
    void TearDown() override { th::endTasks(); }
};

TEST_F(WebStream, EmptyBodyGives200AndClosedConnection)
{
    const int fd = connect("/empty");
    ASSERT_GE(fd, 0);
    const std::string reply = readAll(fd);
    close(fd);
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_EQ(bodyOf(reply), "");
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
    // The callback runs and returns even when it writes nothing.
    EXPECT_TRUE(waitFor(g_ended, 5000));
}

TEST_F(WebStream, LargeBodyArrivesWhole)
{
    const int fd = connect("/big");
    ASSERT_GE(fd, 0);
    const std::string body = bodyOf(readAll(fd));
    close(fd);
    // The length is checked first, so the byte loop never reads past the end.
    ASSERT_EQ(body.size(), size_t(kMiB));
    for (long i = 0; i < kMiB; ++i) {
        if (body[size_t(i)] != patternByte(i)) {
            ADD_FAILURE() << "byte " << i;
            break;
        }
    }
    EXPECT_TRUE(waitFor(g_ended, 5000));
    EXPECT_EQ(g_result.load(), kMiB);
}

TEST_F(WebStream, ClientLeavingEndsTheStreamer)
{
    const int fd = connect("/endless");
    ASSERT_GE(fd, 0);
    char buf[1024];
    pollfd p{fd, POLLIN, 0};
    // The first bytes show that the streamer is running before the client goes.
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    ASSERT_GT(read(fd, buf, sizeof buf), 0);
    close(fd);
    // The connection's write fails, it closes the pipe and the streamer's
    // next write fails.
    EXPECT_TRUE(waitFor(g_ended, 30000));
    // Some chunks went through before the write failed.
    EXPECT_GT(g_result.load(), 0);
}

TEST_F(WebStream, WriteGivesUpWhenNobodyReads)
{
    HtmlStreamer* s = new HtmlStreamer("HStreamer", 0);
    // A negative readFd would mean the constructor made no pipe, as NoPipeGives500 checks.
    ASSERT_GE(s->readFd, 0);
    s->callback = endlessBody;
    s->writeTimeoutMs = 300;
    const int fd = s->launch();
    ASSERT_GT(fd, 0);
    // launch puts the read end into the bits above the low byte; close(fd >> 8) below frees the
    // read end that the test holds.
    ASSERT_EQ(fd & 0xff, HttpRequest::PIPE_READ);
    const auto start = Clock::now();
    // The pipe fills; the next write waits its limit and fails.
    EXPECT_TRUE(waitFor(g_ended, 20000));
    // With a 300-ms limit, the write fails well inside 15 s.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
    EXPECT_GT(g_result.load(), 0);
    close(fd >> 8);
}

TEST_F(WebStream, PrintfCutsAt4095)
{
    const int fd = connect("/printf");
    ASSERT_GE(fd, 0);
    const std::string body = bodyOf(readAll(fd));
    close(fd);
    EXPECT_EQ(body, std::string(4095, 'p'));
    EXPECT_TRUE(waitFor(g_ended, 5000));
    EXPECT_EQ(g_result.load(), 4095);
}

TEST_F(WebStream, UsbStatusThroughTheSink)
{
    const int fd = connect("/usb");
    ASSERT_GE(fd, 0);
    const std::string body = bodyOf(readAll(fd));
    close(fd);
    EXPECT_EQ(body.find("<span> Population Urbs:"), 0u) << body;
    EXPECT_NE(body.find("</tbody></TABLE>\n"), std::string::npos) << body;
}

TEST_F(WebStream, ReadBackMode)
{
    HtmlStreamer s("HStreamer", HtmlStreamer::kReadBack);
    s.readTimeoutMs = 100;
    // In read-back mode, write refuses and returns 0.
    EXPECT_EQ(s.write("x", 1), 0);
    char buf[16];
    EXPECT_EQ(s.read(buf, sizeof buf), 0);  // nothing within the limit
    ASSERT_EQ(::write(s.writeFd, "abc", 3), 3);
    EXPECT_EQ(s.read(buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    ::close(s.writeFd);
    // With the write end closed and marked -1, the next read sees the end of the pipe and gives
    // -1.
    s.writeFd = -1;
    EXPECT_EQ(s.read(buf, sizeof buf), -1);  // the end
    // Not in read-back mode: read refuses.
    HtmlStreamer plain("HStreamer", 0);
    EXPECT_EQ(plain.read(buf, sizeof buf), 0);
}

TEST_F(WebStream, NoPipeGives500)
{
    // The sanitizers' type checks need a descriptor the first time they
    // meet a type: meet it before the descriptors run out.
    delete new HtmlStreamer("HStreamer", 0);
    // Use up the descriptors under a low limit.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup(0) takes the lowest free descriptor. Closing it again and setting the limit 8 above it
    // leaves the loop below only a few slots to fill.
    int highest = dup(0);
    ASSERT_GE(highest, 0);
    close(highest);
    rlimit low = saved;
    low.rlim_cur = rlim_t(highest + 8);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    // dup fails once every descriptor under the limit is taken.
    for (int fd; (fd = dup(0)) >= 0;)
        held.push_back(fd);
    HtmlStreamer* s = new HtmlStreamer("HStreamer", 0);
    // Both ends at -1 show that the constructor could not make its pipe.
    const bool noPipe = s->readFd < 0 && s->writeFd < 0;
    s->callback = emptyBody;
    const int result = s->launch();
    // The descriptors and the limit come back before any ASSERT, which could return early and
    // leave the process with no descriptors.
    for (int fd : held)
        close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(noPipe);
    EXPECT_LT(result, 0);
    // The connection answers such a result with 500.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    TcpConnection* c = new TcpConnection;
    c->fd = sv[0];
    c->family = AF_UNIX;
    c->type = SOCK_STREAM;
    c->state = Connection::Connected;
    {
        // A request with no page logic is enough for respond and flush to write a reply; its scope
        // ends before the test reads.
        HttpRequest req(c, false, nullptr);
        // simple = 0 and a version make it a full reply that starts with the status line.
        req.simple = 0;
        req.version = "HTTP/1.1";
        req.respond(result);
        req.flush();
    }
    // The buffer is zero-filled and read with one byte to spare, so it stays a terminated string.
    char buf[256] = {};
    ASSERT_GT(read(sv[1], buf, sizeof buf - 1), 0);
    EXPECT_EQ(std::string(buf).substr(0, 12), "HTTP/1.1 500");
    close(sv[1]);
}

}  // namespace
