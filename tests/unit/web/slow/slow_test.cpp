// Slow and silent clients are cut by the connection's limits: the head
// within 5 s, a pause in a body of at most 30 s, a stalled reader after
// the 10-s write limit.
#include "fixture.h"

#include <sys/socket.h>

using namespace web;

namespace {
// Seconds since t0 as a fraction, measured on the steady clock so a change of the wall clock
// cannot skew the timing checks.
double since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
}  // namespace

class WebHttpConnSlow : public Conn {};

TEST_F(WebHttpConnSlow, HeadTricklingOneByteASecondIsCutAtFiveSeconds)
{
    int fd = open();
    // The head never gets its closing blank line, so the server never holds a complete head; its
    // 73 bytes at about one a second would last far past the 5-s limit.
    const std::string head = "GET /raw/a.txt HTTP/1.1\r\nX-Slow: " + std::string(40, 's');
    const auto t0 = std::chrono::steady_clock::now();
    bool closed = false;
    for (size_t i = 0; i < head.size() && !closed; ++i) {
        if (write(fd, &head[i], 1) != 1)
            break;
        // Waits up to 1000 ms for the close. This also paces the writes at about one byte a
        // second, and it sets closed, which ends the loop.
        readUntilClose(fd, 1000, &closed);
    }
    EXPECT_TRUE(closed);
    // The 1.1-s margin covers the wait of up to one second between bytes.
    EXPECT_NEAR(since(t0), 5.0, 1.1);
    EXPECT_EQ(TestRouter::served.load(), 0);
}

TEST_F(WebHttpConnSlow, BodyThatStallsIsCutAtThirtySeconds)
{
    std::string data(20000, 'd');
    const std::string b = "----stall";
    const std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"s.bin\"\r\n\r\n" +
                             data + "\r\n--" + b + "--\r\n";
    const std::string req = "POST /upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=" + b +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                            body.substr(0, body.size() / 2);
    int fd = open();
    writeAll(fd, req);
    const auto t0 = std::chrono::steady_clock::now();
    bool closed = false;
    // A 40-s read outlasts the 30-s limit, so only the server's close can end it. The empty result
    // shows that nothing was answered before the close.
    EXPECT_EQ(readUntilClose(fd, 40000, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_NEAR(since(t0), 30.0, 2.0);
    EXPECT_EQ(TestRouter::served.load(), 0);
}

TEST_F(WebHttpConnSlow, ReaderThatStopsReadingEndsTheTaskAfterTheWriteLimit)
{
    ASSERT_EQ(th::sh("head -c 50000000 /dev/zero > " + www + "/big.bin"), 0);
    int fd = open();
    int small = 4096;
    // A small receive buffer makes the unread reply back up into the server's writes quickly.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    writeAll(fd, "GET /raw/big.bin HTTP/1.1\r\n\r\n");
    // Read a little, then nothing more.
    char buf[1024];
    ASSERT_GT(read(fd, buf, sizeof buf), 0);
    const auto t0 = std::chrono::steady_clock::now();
    // Polls every 10 ms, for 20 s at most, until no request is live.
    for (int i = 0; i < 2000 && HttpRequest::live.load() > 0; ++i)
        usleep(10000);
    EXPECT_EQ(HttpRequest::live.load(), 0);
    EXPECT_NEAR(since(t0), 10.0, 2.0);
}
