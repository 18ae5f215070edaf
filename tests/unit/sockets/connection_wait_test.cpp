// Socket waits with the owner's messages, and connect attempts.
#include "connection.h"
#include "fileutil.h"
#include "sock_harness.h"
#include "task.h"
#include "ticks.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace th;
using Clock = std::chrono::steady_clock;

namespace {
int64_t msSince(Clock::time_point t)
{
    // steady_clock cannot jump with the wall clock, so the durations stay valid.
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A datagram connection on loopback with the calling task as owner.
bool udpOn(Connection& c)
{
    // bind runs only if the socket was created, and binds to a kernel-chosen port on the wildcard
    // address.
    return c.socket(AF_INET, SOCK_DGRAM) && c.bind(0, true, -1);
}

}  // namespace

// The waits run once with ordinary descriptor numbers and once with every
// socket numbered above 1023.
class ConnectionWait : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // With true, crowdDescriptors runs first, so later sockets get numbers above 1023, past
        // the 1024 descriptors a standard fd_set holds.
        if (GetParam())
            crowdDescriptors();
    }
    void TearDown() override { endTasks(); }
};

TEST_P(ConnectionWait, IdlePollTimesOut)
{
    auto p = std::make_shared<Probe>();
    int error = 0, cond = 0, fd = 0;
    bool got = true;
    startTask(p, [&](FnTask* t) {
        // The connection is created inside the task, so the waiting thread is its owner and reads
        // the owner's messages.
        Connection c(t);
        udpOn(c);
        fd = c.fd;
        // A zero limit only polls. With nothing queued it returns false, error -2 and condition
        // TimedOut.
        got = c.wait4read(0, &error, true);
        cond = c.condition;
        return 0;
    });
    ASSERT_TRUE(p->waitFor(&Probe::finished));
    EXPECT_FALSE(got);
    EXPECT_EQ(error, -2);
    EXPECT_EQ(cond, Connection::TimedOut);
    if (GetParam()) {
        EXPECT_GT(fd, 1023);
    }
}

TEST_P(ConnectionWait, ReadableSocketEndsTheWait)
{
    auto p = std::make_shared<Probe>();
    bool got = false;
    int port = 0;
    std::atomic<bool> ready{false};
    startTask(p, [&](FnTask* t) {
        Connection c(t);
        udpOn(c);
        port = ntohs(c.local.port);
        // ready is atomic and stored after port, so the test thread sees the port once it sees
        // ready.
        ready = true;
        int error = 0;
        got = c.wait4read(500, &error, true);
        return 0;
    });
    while (!ready)
        usleep(1000);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    // Fields in order: family, port, address and the zeroed padding.
    sockaddr_in to{AF_INET, htons(uint16_t(port)), {htonl(INADDR_LOOPBACK)}, {}};
    sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(s);
    ASSERT_TRUE(p->waitFor(&Probe::finished));
    EXPECT_TRUE(got);
}

TEST_P(ConnectionWait, HupEndsTheWaitWithoutError)
{
    auto p = std::make_shared<Probe>();
    int error = 12345;
    bool got = true;
    std::atomic<bool> waiting{false};
    FnTask* task = startTask(p, [&](FnTask* t) {
        Connection c(t);
        udpOn(c);
        waiting = true;
        // -1 sets no time limit, so only a message to the task can end this wait.
        got = c.wait4read(-1, &error, true);
        return 0;
    });
    int id = task->id();
    while (!waiting)
        usleep(1000);
    // waiting is set just before wait4read, so the short pause lets the task enter the wait before
    // the HUP is posted.
    usleep(20000);
    PipeMsg hup = pmDoHUp;
    Task::postById(id, &hup);
    ASSERT_TRUE(p->waitFor(&Probe::finished));
    EXPECT_FALSE(got);
    // The HUP ends the wait with false and leaves error untouched, so the 12345 sentinel survives.
    EXPECT_EQ(error, 12345);
}

TEST_P(ConnectionWait, FinEndsTheOwnerThreadWithItsCleanups)
{
    auto p = std::make_shared<Probe>();
    std::atomic<bool> waiting{false};
    FnTask* task = startTask(p, [&](FnTask* t) {
        Connection c(t);
        udpOn(c);
        waiting = true;
        int error = 0;
        c.wait4read(-1, &error, true);
        // This return is never reached: after FIN the task's cleanups run but finished stays
        // false.
        return 1;
    });
    int id = task->id();
    while (!waiting)
        usleep(1000);
    PipeMsg fin = pmFIN;
    Task::postById(id, &fin);
    ASSERT_TRUE(p->waitFor(&Probe::cleaned));
    EXPECT_FALSE(p->finished);
}

TEST_P(ConnectionWait, ForeignThreadLeavesTheOwnersMessages)
{
    auto p = std::make_shared<Probe>();
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    // The owner is busy elsewhere and does not read its pipe.
    FnTask* owner = startTask(p, [&](FnTask*) {
        std::unique_lock<std::mutex> l(m);
        // The owner blocks here on the condition variable and never reads its pipe.
        cv.wait(l, [&] { return release; });
        return 0;
    });
    Connection c(owner);
    ASSERT_TRUE(udpOn(c));
    int error = 0;
    bool got = true;
    // Another thread waits for the owner's connection. The HUP posted at 50 ms does not end its 30
    // wait, which times out with -2.
    std::thread waiter([&] { got = c.wait4read(30, &error, true); });
    usleep(50000);
    PipeMsg hup = pmDoHUp;
    Task::postById(owner->id(), &hup);
    waiter.join();
    EXPECT_FALSE(got);
    EXPECT_EQ(error, -2);
    int pending = 0;
    ioctl(owner->pipeFd(), FIONREAD, &pending);
    // Exactly one PipeMsg still sits in the owner's pipe, so the foreign waiter neither read nor
    // lost it.
    EXPECT_EQ(pending, int(sizeof(PipeMsg)));
    {
        std::lock_guard<std::mutex> l(m);
        // The owner is released so that it finishes on its own before TearDown ends tasks.
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(p->waitFor(&Probe::finished));
}

TEST_P(ConnectionWait, WritePollOnFullSocketIsTrue)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    char block[4096] = {};
    // Writes continue until the non-blocking socket refuses more, so the send buffer is full.
    while (write(sv[0], block, sizeof block) > 0) {
    }
    Connection c;
    c.fd = sv[0];
    int error = 0;
    // With a zero limit, the test expects true even though error is -2 and condition is TimedOut.
    EXPECT_TRUE(c.wait4write(0, &error, true));
    EXPECT_EQ(error, -2);
    EXPECT_EQ(c.condition, Connection::TimedOut);
    error = 0;
    // With a 5 limit, the full socket makes the wait end false with the same -2.
    EXPECT_FALSE(c.wait4write(5, &error, true));
    EXPECT_EQ(error, -2);
    close(sv[1]);
}

TEST_P(ConnectionWait, ClosedSocketIsNoDevice)
{
    Connection c;
    int error = 0;
    // A connection with no socket ends the wait at once with -19, the negated ENODEV.
    EXPECT_FALSE(c.wait4read(10, &error, true));
    EXPECT_EQ(error, -19);
}

// Every ConnectionWait test runs twice, named Low and Above1023.
INSTANTIATE_TEST_SUITE_P(Descriptors, ConnectionWait, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? std::string("Above1023") : std::string("Low"); });

// Connect attempts: at once when refused, bounded and without spinning
// when the server never answers.
class ConnectionConnect : public ::testing::Test {
protected:
    void TearDown() override { endTasks(); }
    PeerNet net;
};

TEST_F(ConnectionConnect, RefusedFailsAtOnce)
{
    Connection c;
    ASSERT_TRUE(c.socket(AF_INET, SOCK_STREAM));
    c.peer = IpAddr(127, 0, 0, 1);
    c.peer.port = htons(9);
    auto t0 = Clock::now();
    // Nothing listens on loopback port 9, so the refusal arrives at once: false within 500 ms with
    // ECONNREFUSED, and the socket is back in blocking mode.
    EXPECT_FALSE(c.connect(300));
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_LT(msSince(t0), 500);
    EXPECT_TRUE(isBlocking(c.fd));
}

TEST_F(ConnectionConnect, ReachableConnectsAndKeepsBlockingMode)
{
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(l, 1);
    socklen_t len = sizeof a;
    // getsockname gives the kernel's port in network byte order, which is copied straight into
    // peer.port.
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    Connection c;
    ASSERT_TRUE(c.socket(AF_INET, SOCK_STREAM));
    c.peer = IpAddr(127, 0, 0, 1);
    c.peer.port = a.sin_port;
    EXPECT_TRUE(c.connect(100));
    EXPECT_EQ(c.state, Connection::Connected);
    EXPECT_TRUE(isBlocking(c.fd));
    close(l);
}

TEST_F(ConnectionConnect, UnreachableGivesUpAfterTheLimitWithoutSpinning)
{
    ASSERT_TRUE(net.up());
    // The peer namespace does not forward: the SYN vanishes there.
    ASSERT_EQ(sh("ip route add 198.19.0.0/24 via 198.18.0.1"), 0);
    auto p = std::make_shared<Probe>();
    bool ok = true;
    int64_t ms = 0;
    double cpuMs = 0;
    startTask(p, [&](FnTask* t) {
        Connection c(t);
        c.socket(AF_INET, SOCK_STREAM);
        c.peer = IpAddr(198, 19, 0, 5);
        c.peer.port = htons(25);
        rusage r0{}, r1{};
        getrusage(RUSAGE_THREAD, &r0);
        auto t0 = Clock::now();
        ok = c.connect(300);
        ms = msSince(t0);
        getrusage(RUSAGE_THREAD, &r1);
        auto us = [](const rusage& r) {
            // User plus system CPU time of this thread, in microseconds.
            return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
        };
        // cpuMs must stay under a quarter of the elapsed time, which shows the connect waited
        // rather than spun.
        cpuMs = (us(r1) - us(r0)) / 1000.0;
        return 0;
    });
    ASSERT_TRUE(p->waitFor(&Probe::finished, 10000));
    EXPECT_FALSE(ok);
    // With 300 as the limit, the attempt is expected to give up between 2900 and 4500 ms.
    EXPECT_GE(ms, 2900);
    EXPECT_LT(ms, 4500);
    EXPECT_LT(cpuMs, 0.25 * double(ms));
}

TEST_F(ConnectionConnect, UnlimitedAttemptEndsWithFin)
{
    ASSERT_TRUE(net.up());
    ASSERT_EQ(sh("ip route add 198.19.0.0/24 via 198.18.0.1"), 0);
    auto p = std::make_shared<Probe>();
    std::atomic<bool> started{false};
    FnTask* task = startTask(p, [&](FnTask* t) {
        Connection c(t);
        c.socket(AF_INET, SOCK_STREAM);
        c.peer = IpAddr(198, 19, 0, 5);
        c.peer.port = htons(25);
        started = true;
        // 0 sets no limit, so with no answer only the FIN posted below ends this call; cleaned
        // then becomes true and finished stays false.
        c.connect(0);
        return 0;
    });
    int id = task->id();
    while (!started)
        usleep(1000);
    // The 300 ms pause lets the task get into the connect attempt before FIN is posted.
    usleep(300000);
    PipeMsg fin = pmFIN;
    Task::postById(id, &fin);
    EXPECT_TRUE(p->waitFor(&Probe::cleaned, 2000));
    EXPECT_FALSE(p->finished);
}
