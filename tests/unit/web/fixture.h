// Connections of the web engine on a socket pair: the test writes a request
// into its end and reads what the connection task answers. The page logic
// is the test router over a small fixture directory; the clock is fixed, so
// Date lines are known.
#pragma once
#include "http_request.h"
#include "sock_harness.h"
#include "tcp.h"
#include "wallclock.h"
#include "web_router.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <fstream>
#include <string>

namespace web {

constexpr time_t kFixedNow = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
inline const char* kFixedDate = "Sun, 06 Nov 1994 08:49:37 GMT";

// One response split up.
struct Reply {
    std::string raw, head, body, statusLine;
    bool hasHead = false;

    explicit Reply(const std::string& r) : raw(r)
    {
        if (r.compare(0, 5, "HTTP/") == 0) {
            size_t e = r.find("\r\n\r\n");
            hasHead = true;
            head = r.substr(0, e == std::string::npos ? r.size() : e + 4);
            body = e == std::string::npos ? "" : r.substr(e + 4);
            statusLine = r.substr(0, r.find("\r\n"));
        } else {
            body = r;
        }
    }
    // The value of a head line, "" when absent.
    std::string header(const std::string& name) const
    {
        const std::string key = "\r\n" + name + ": ";
        size_t p = head.find(key);
        if (p == std::string::npos)
            return "";
        p += key.size();
        return head.substr(p, head.find("\r\n", p) - p);
    }
};

// Reads until the peer closes or ms pass without a byte.
inline std::string readUntilClose(int fd, int ms, bool* closed = nullptr)
{
    std::string out;
    char buf[65536];
    if (closed)
        *closed = false;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return out;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            if (closed)
                *closed = true;
            return out;
        }
        out.append(buf, size_t(n));
    }
}

// Reads one response with a Content-Length (or up to the close).
inline std::string readResponse(int fd, int ms = 3000)
{
    std::string out;
    char c;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            if (read(fd, &c, 1) != 1)
                return out;
            out += c;
        } else if (std::chrono::steady_clock::now() > deadline) {
            return out;
        }
    }
    Reply r(out);
    const std::string len = r.header("Content-Length");
    if (len.empty())
        return out + readUntilClose(fd, ms);
    size_t want = size_t(std::stol(len));
    std::string body;
    while (body.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            break;
        char buf[8192];
        ssize_t n = read(fd, buf, std::min(sizeof buf, want - body.size()));
        if (n <= 0)
            break;
        body.append(buf, size_t(n));
    }
    return out + body;
}

inline bool writeAll(int fd, const std::string& data)
{
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = write(fd, data.data() + off, data.size() - off);
        if (n <= 0)
            return false;
        off += size_t(n);
    }
    return true;
}

class Conn : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.make(false, false, false));
        www = root.root() + "/www";
        ASSERT_EQ(th::sh("mkdir -p " + www + " " + root.root() + "/tmp"), 0);
        put("a.txt", "hello file\n");
        put("page.html", "<p>page</p>\n");
        put("empty.txt", "");
        TestRouter::root = www;
        TestRouter::admitted = TestRouter::served = 0;
        router = new TestRouter;
        wallClockFix(kFixedNow);
    }
    void TearDown() override
    {
        for (int fd : ends)
            close(fd);
        th::endTasks();
        delete router;
        wallClockRelease();
    }
    void put(const std::string& name, const std::string& text)
    {
        std::ofstream(www + "/" + name, std::ios::binary) << text;
    }
    // A connection task on a socket pair; the test's end.
    int open()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return -1;
        TcpConnection* c = new TcpConnection;
        c->fd = sv[0];
        c->family = AF_UNIX;
        c->type = SOCK_STREAM;
        c->state = Connection::Connected;
        HttpRequest* r = new HttpRequest(c, false, router);
        if (r->start(0x10000) < 0) {
            delete r;
            close(sv[1]);
            return -1;
        }
        ends.push_back(sv[1]);
        return sv[1];
    }
    // Sends request on a fresh connection; everything until the close.
    std::string exchange(const std::string& request, int ms = 3000)
    {
        int fd = open();
        if (fd < 0 || !writeAll(fd, request))
            return "(no connection)";
        return readUntilClose(fd, ms);
    }

    th::CertRoot root;
    std::string www;
    TestRouter* router = nullptr;
    std::vector<int> ends;
};

// The suite of the connection tests that need no table.
class WebHttpConn : public Conn {};

}  // namespace web
