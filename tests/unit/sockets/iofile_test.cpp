// Epoll records of connections served by a task's pollEvents.
#include "iofile.h"
#include "sock_harness.h"
#include "tcp.h"
#include "tcp_test_util.h"

#include <gtest/gtest.h>
#include <ostream>

#include <sys/epoll.h>
#include <memory>

using namespace th;

namespace {

// One connection in a record of the running task's epoll set; the handler
// reads a 24-byte message with ioFile::read.
struct ReadCase {
    const char* name;
    // Together with secondPart this always totals the 24 bytes the handler asks for, so the read
    // can only finish once both parts have arrived or the peer has closed.
    int firstPart;    // bytes sent at once
    int secondPart;   // bytes sent 50 ms later
    bool closeAfter;  // then the peer closes
    // What the handler's ioFile::read must return: 24 when both parts arrive, -3 when the peer
    // closes after only 10 of the 24 bytes.
    int expected;
};
// Test names show the case, not its bytes.
inline void PrintTo(const ReadCase& c, std::ostream* os)
{
    *os << c.name;
}
}  // namespace

// TearDown ends the tasks that startTask began, so no task from one case outlives it into the
// next.
class IoFileRead : public ::testing::TestWithParam<ReadCase> {
protected:
    void TearDown() override { endTasks(); }
};

// Trace for TwoSegments: 10 bytes go out at once and 14 follow 50 ms later, and the read with its
// 1000 wait must join them into 24. For CloseAfterTen, only 10 bytes arrive and then the peer
// closes, so the read must report -3.
TEST_P(IoFileRead, ReadsExactlyOrReports)
{
    const ReadCase& rc = GetParam();
    auto c = std::make_unique<TcpConnection>();
    int other = tcpPair(*c);
    ASSERT_GE(other, 0);
    auto p = std::make_shared<Probe>();
    // Static so the handler passed to setHandler can reach it without captures; it is reset to 99
    // for each case so that a handler that never ran shows up as a mismatch.
    static int result;
    result = 99;
    TcpConnection* conn = c.get();
    // conn->owner is set before the record is made. A -1 from this body would make p->result
    // nonzero and fail the check on p->result below.
    FnTask* t = startTask(p, [conn](FnTask* self) {
        conn->owner = self;
        ioFile* rec = ioFile::create(self->epollFd(), self, conn, -1, 7);
        if (!rec)
            return -1;
        ioFile::setHandler(rec, [](ioFile* r, unsigned) {
            char msg[24];
            result = ioFile::read(r, msg, sizeof msg, 1000);
            // A negative return takes the record out of the epoll set, as the dispatch test below
            // checks.
            return -1;
        });
        ioFile::wantRead(rec);
        self->pollEvents(2000);
        ioFile::destroy(rec);
        // The task reports 0 only if destroy has cleared rec, and the test expects 0.
        return rec == nullptr ? 0 : 1;
    });
    (void)t;
    // Every byte is 'm', so the second write can send again from the start of the buffer.
    std::string data(size_t(rc.firstPart + rc.secondPart), 'm');
    ASSERT_EQ(write(other, data.data(), size_t(rc.firstPart)), rc.firstPart);
    // The 50 ms gap makes the message arrive in two segments, so read must keep waiting after the
    // first 10 bytes instead of returning them.
    usleep(50000);
    if (rc.secondPart) {
        ASSERT_EQ(write(other, data.data(), size_t(rc.secondPart)), rc.secondPart);
    }
    // other is set to -1 so that the final close skips a descriptor that is already closed.
    if (rc.closeAfter) {
        close(other);
        other = -1;
    }
    ASSERT_TRUE(p->waitFor(&Probe::finished));
    EXPECT_EQ(p->result, 0);
    EXPECT_EQ(result, rc.expected);
    if (other >= 0)
        close(other);
}

INSTANTIATE_TEST_SUITE_P(Segments, IoFileRead,
                         ::testing::Values(ReadCase{"TwoSegments", 10, 14, false, 24},
                                           ReadCase{"CloseAfterTen", 10, 0, true, -3}),
                         [](const auto& i) { return std::string(i.param.name); });

// Both connections have a byte waiting before polling starts, so one wait can find them both
// ready. The handler returns -1 each time, yet only one call may happen, and only that one record
// may leave the set.
TEST(IoFileDispatch, NegativeResultRemovesTheRecordAndEndsTheBatch)
{
    struct Pair {
        TcpConnection c;
        int other = -1;
    } a, b;
    a.other = tcpPair(a.c);
    b.other = tcpPair(b.c);
    ASSERT_GE(a.other, 0);
    ASSERT_GE(b.other, 0);
    write(a.other, "x", 1);
    write(b.other, "y", 1);
    // Gives both bytes time to arrive before the task polls.
    usleep(20000);
    // Static for the same reason as in the read case: the handler h captures nothing.
    static int calls;
    calls = 0;
    int gone = -1;
    auto p = std::make_shared<Probe>();
    // Capturing a, b and gone by reference holds up only because waitFor below blocks until the
    // task has finished.
    startTask(p, [&](FnTask* self) {
        ioFile* ra = ioFile::create(self->epollFd(), self, &a.c, -1, 1);
        ioFile* rb = ioFile::create(self->epollFd(), self, &b.c, -1, 2);
        if (!ra || !rb)
            return -1;
        auto h = [](ioFile*, unsigned) {
            ++calls;
            return -1;
        };
        ioFile::setHandler(ra, h);
        ioFile::setHandler(rb, h);
        ioFile::wantRead(ra);
        ioFile::wantRead(rb);
        self->pollEvents(100);
        // Exactly one record left the set: modifying it now fails.
        gone = 0;
        // Modifying a record that is still in the set succeeds; one whose fd epoll no longer holds
        // fails with ENOENT, so gone counts the removed records.
        for (ioFile* r : {ra, rb})
            if (ioFile::wantRead(r) != 0 && errno == ENOENT)
                ++gone;
        ioFile::destroy(ra);
        ioFile::destroy(rb);
        return ra == nullptr && rb == nullptr ? 0 : 1;
    });
    ASSERT_TRUE(p->waitFor(&Probe::finished));
    EXPECT_EQ(p->result, 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(gone, 1);
    close(a.other);
    close(b.other);
    endTasks();
}

// A null record and a record whose key is null both give -3, the same code a read returns for a
// closed connection.
TEST(IoFileDispatch, VoidRecordIsClosed)
{
    EXPECT_EQ(ioFile::dispatch(nullptr, EPOLLIN), -3);
    ioFile rec{};
    rec.key = nullptr;
    EXPECT_EQ(ioFile::dispatch(&rec, EPOLLIN), -3);
}

// A record with a key but no connection: read gives 0, write gives -1, writev gives -1 for one
// buffer but 0 for a count of zero, and isTls is false.
TEST(IoFileDispatch, WithoutConnectionReadWriteReport)
{
    ioFile rec{};
    rec.key = &rec;
    char b[4];
    EXPECT_EQ(ioFile::read(&rec, b, 4, 100), 0);
    EXPECT_EQ(ioFile::write(&rec, b, 4, 100), -1);
    iovec iov{b, 4};
    EXPECT_EQ(ioFile::writev(&rec, &iov, 1), -1);
    EXPECT_EQ(ioFile::writev(&rec, &iov, 0), 0);
    EXPECT_FALSE(ioFile::isTls(&rec));
}

// An IPv6 listener takes an IPv4 client, so the kernel reports the peer as an IPv4-mapped IPv6
// address. peerAddr must hand back a 16-byte sockaddr_in that carries the plain IPv4 address.
TEST(IoFilePeer, MappedIpv4PeerComesBackAsIpv4)
{
    ASSERT_EQ(sh("ip addr add 198.18.0.2/32 dev lo"), 0);
    uint16_t port = 0;
    int l = loopListener(&port, AF_INET6);
    ASSERT_GE(l, 0);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    IpAddr from(198, 18, 0, 2);
    ASSERT_EQ(bind(s, from.sockAddr(), from.sockLen()), 0);
    IpAddr to(198, 18, 0, 2);
    to.port = htons(port);
    ASSERT_EQ(connect(s, to.sockAddr(), to.sockLen()), 0);
    TcpConnection c;
    ASSERT_TRUE(c.acceptFrom(l));
    int ep = epoll_create1(EPOLL_CLOEXEC);
    // The record is made on a private epoll fd and with no task, only to read the peer address
    // back.
    ioFile* rec = ioFile::create(ep, nullptr, &c, -1, 0);
    ASSERT_NE(rec, nullptr);
    sockaddr_storage out{};
    EXPECT_EQ(ioFile::peerAddr(rec, reinterpret_cast<sockaddr*>(&out), sizeof out), 16);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    EXPECT_EQ(v4->sin_family, AF_INET);
    EXPECT_EQ(v4->sin_addr.s_addr, from.v4);
    // An 8-byte buffer cannot hold the 16-byte IPv4 address, and the test expects 0 for it.
    EXPECT_EQ(ioFile::peerAddr(rec, reinterpret_cast<sockaddr*>(&out), 8), 0);
    ioFile::destroy(rec);
    close(ep);
    close(s);
    close(l);
}
