// Plain TCP reads: the result codes every caller tests.
#include "iobuffer.h"
#include "sock_harness.h"
#include "tcp.h"
#include "tcp_test_util.h"

#include <gtest/gtest.h>

#include <chrono>

using Clock = std::chrono::steady_clock;

namespace {
// Elapsed whole milliseconds, used to bound how long a read waited.
int64_t msSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}
}  // namespace

class TcpConnRead : public ::testing::Test {
protected:
    void SetUp() override
    {
        other = tcpPair(c);
        ASSERT_GE(other, 0);
    }
    void TearDown() override
    {
        if (other >= 0)
            close(other);
        // buf is released after each case, which frees whatever the reads grew it to.
        buf.release();
    }
    TcpConnection c;
    int other = -1;
    ioBuffer buf;
};

// With a wait of 0 and nothing queued, read returns 0 at once and leaves condition at 0.
TEST_F(TcpConnRead, IdlePollIsNothingAtOnce)
{
    auto t0 = Clock::now();
    EXPECT_EQ(c.read(buf, 0, true), 0);
    EXPECT_LT(msSince(t0), 50);
    EXPECT_EQ(c.condition, 0);
}

// A wait of 100 is expected to last about one second (990 to 1500 ms) and end in -2 with TimedOut.
TEST_F(TcpConnRead, IdleWaitTimesOutAfterItsTicks)
{
    auto t0 = Clock::now();
    EXPECT_EQ(c.read(buf, 100, true), -2);
    EXPECT_GE(msSince(t0), 990);
    EXPECT_LT(msSince(t0), 1500);
    EXPECT_EQ(c.condition, Connection::TimedOut);
}

TEST_F(TcpConnRead, ReadsWhatIsThereInOneCall)
{
    std::string data(5000, 'q');
    ASSERT_EQ(write(other, data.data(), data.size()), ssize_t(data.size()));
    usleep(20000);
    // All 5000 bytes already queued must come back from a single call.
    EXPECT_EQ(c.read(buf, 100, true), 5000);
    EXPECT_EQ(std::string(buf.data, buf.length), data);
}

TEST_F(TcpConnRead, FixedBufferIsNeverGrown)
{
    char mem[8];
    ASSERT_EQ(write(other, "0123456789", 10), 10);
    usleep(20000);
    // readRaw takes at most the buffer's 8 bytes, and the remaining 2 come on the next call.
    EXPECT_EQ(c.readRaw(mem, sizeof mem, 100), 8);
    EXPECT_EQ(std::string(mem, 8), "01234567");
    EXPECT_EQ(c.readRaw(mem, sizeof mem, 100), 2);
}

TEST_F(TcpConnRead, CleanCloseIsClosed)
{
    close(other);
    other = -1;
    // A peer that closes cleanly gives -3.
    EXPECT_EQ(c.read(buf, 100, true), -3);
}

TEST_F(TcpConnRead, ResetIsBroken)
{
    // A zero linger makes close send a reset instead of a clean close, so the read sees -4 and
    // Broken.
    linger lg{1, 0};
    setsockopt(other, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(other);
    other = -1;
    usleep(20000);
    EXPECT_EQ(c.read(buf, 100, true), -4);
    EXPECT_EQ(c.condition, Connection::Broken);
}
