// Client tasks: port visibility, the dispatch and the reload rule, on a
// socket pair.
#include "client_fixture.h"
#include "iofile.h"
#include "frames.h"
#include "protocol.h"
#include "task.h"
#include <gtest/gtest.h>

using namespace usbt;

namespace {

// ---- port visibility ----

int rowIds(int row)
{
    // Rows 1 and 2 carry VLAN ids 5 and 7; row 3 has none.
    return row == 1 ? 5 : row == 2 ? 7 : -1;
}

// Inputs for portVisibleRule: haveV and v go to its first two arguments, and connVlan is the
// connection's VLAN id (-1 for none). visible is the expected answer.
struct VisCase {
    const char* name;
    bool haveV;
    long v;
    int connVlan;
    bool visible;
};

class VisibilityRule : public ::testing::TestWithParam<VisCase> {};

TEST_P(VisibilityRule, Rule)
{
    const VisCase& c = GetParam();
    // The third argument is always 8, and rowIds supplies the VLAN id of rows 1 to 3.
    EXPECT_EQ(portVisibleRule(c.haveV, c.v, 8, rowIds, c.connVlan), c.visible);
}

// Worked cases: for v=1, row 1 carries id 5 and the connection is on 5, so the port is visible.
// For v=2, row 2 carries id 7 but the connection is on 5, so it is hidden. A connection without a
// VLAN does not see row 1 but does see row 3, which has no id. v=10 is visible without a VLAN and
// hidden on VLAN 5.
INSTANTIATE_TEST_SUITE_P(
    usbsrv_client_visibility, VisibilityRule,
    ::testing::Values(VisCase{"Missing", false, 1, 5, true}, VisCase{"Zero", true, 0, 5, true},
                      VisCase{"MinusOne", true, -1, 7, true}, VisCase{"SameId", true, 1, 5, true},
                      VisCase{"OtherId", true, 2, 5, false}, VisCase{"BaseSeesNoVlanPort", true, 1, -1, false},
                      VisCase{"RowWithoutIdOnBase", true, 3, -1, true},
                      VisCase{"BeyondPPlus1OnBase", true, 10, -1, true},
                      VisCase{"BeyondPPlus1OnVlan", true, 10, 5, false},
                      VisCase{"LastRowPPlus1", true, 9, -1, true}),
    [](const ::testing::TestParamInfo<VisCase>& i) { return std::string(i.param.name); });

TEST(usbsrv_client_visibility_record, NoRecordOrConnectionSeesNothing)
{
    // Both a missing record and a zero-initialised record report the port as not visible.
    EXPECT_FALSE(portVisibleOnVlan(1, nullptr));
    ioFile rec{};
    EXPECT_FALSE(portVisibleOnVlan(1, &rec));
}

// ---- dispatch ----

TEST(usbsrv_client_dispatch, HelloSetsTheSaltAndIgnoredOpcodesReadNothing)
{
    ClientPair cp;
    ASSERT_GT(cp.id, 0);
    // Opcode 7 is ignored without any payload being read. That is why the hello sent straight
    // after it is taken as a header of its own.
    auto seven = request(7);
    // Tag 5, with echo byte 0x33 in header byte 3.
    auto hello = request(1, 5, 0x33);
    ASSERT_TRUE(cp.peer->send(seven.data(), seven.size()));
    ASSERT_TRUE(cp.peer->send(hello.data(), hello.size()));
    Frame f;
    ASSERT_TRUE(readFrame(*cp.peer, f));
    // The reply code is 0x1000 plus the opcode, so 0x1001 for opcode 1.
    EXPECT_EQ(f.code, 0x1001u);
    // The echo byte of the request comes back in the same header byte of the reply.
    EXPECT_EQ(f.head[3], 0x33);
    EXPECT_EQ(f.payload.size(), 6u);
}

// An opcode without a handler: one that other tests of the process
// registered is taken away for the test and put back after it.
class EndingOpcode : public ::testing::TestWithParam<uint32_t> {
protected:
    // Any handler that other tests registered for this opcode is saved and cleared here, and
    // TearDown puts it back.
    void SetUp() override
    {
        saved_ = usbHandler(GetParam());
        registerUsbHandler(GetParam(), nullptr);
    }
    void TearDown() override { registerUsbHandler(GetParam(), saved_); }

private:
    UsbOpHandler saved_ = nullptr;
};

TEST_P(EndingOpcode, ClosesWithoutReply)
{
    ClientPair cp;
    auto req = request(GetParam());
    ASSERT_TRUE(cp.peer->send(req.data(), req.size()));
    uint8_t b;
    // No byte arrives within 500 ticks, and the client task then ends: the connection closes with
    // no reply.
    EXPECT_EQ(cp.peer->recv(&b, 1, 500), 0u);
    EXPECT_TRUE(waitUntil([] { return UsbSrvPrcs::alive.load() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(usbsrv_client_ending, EndingOpcode,
                         ::testing::Values(0u, 10u, 14u, 15u, 17u, 19u, 28u, 32u, 0xffffffffu,
                                           2u /* no handler yet */, 25u, 29u));

int bigHandler(ioFile* rec, const UsbReqHeader& h)
{
    // 65536 bytes of 0xAB, built once for every call.
    static std::vector<uint8_t> big(65536, 0xAB);
    return writeReply(rec, makeReplyHeader(h, usbDone, 0), big.data(), big.size());
}

TEST(usbsrv_client_dispatch, RegisteredHandlerAnswersAndRemovalEnds)
{
    registerUsbHandler(2, bigHandler);
    {
        ClientPair cp;
        auto req = request(2, 9);
        ASSERT_TRUE(cp.peer->send(req.data(), req.size()));
        Frame f;
        ASSERT_TRUE(readFrame(*cp.peer, f));
        EXPECT_EQ(f.code, 0x1002u);
        EXPECT_EQ(f.payload.size(), 65536u);
    }
    // With its handler removed, opcode 2 behaves like an opcode that never had one.
    registerUsbHandler(2, nullptr);
    ClientPair cp;
    auto req = request(2, 9);
    ASSERT_TRUE(cp.peer->send(req.data(), req.size()));
    uint8_t b;
    EXPECT_EQ(cp.peer->recv(&b, 1, 500), 0u);
}

TEST(usbsrv_client_dispatch, HeaderInPiecesIsAnswered)
{
    ClientPair cp;
    auto hello = request(1, 1);
    // The 16-byte header goes out in pieces of 1, 6 and 9 bytes with pauses between, and the
    // client task still assembles it into one request.
    ASSERT_TRUE(cp.peer->send(hello.data(), 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(cp.peer->send(hello.data() + 1, 6));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(cp.peer->send(hello.data() + 7, 9));
    Frame f;
    ASSERT_TRUE(readFrame(*cp.peer, f));
    EXPECT_EQ(f.code, 0x1001u);
}

TEST(usbsrv_client_reload, HupDuringAPayloadWaitLeavesTheRequestWhole)
{
    ClientPair cp;
    // A keep-alive header (opcode 16) whose payload is held back, so the task is left waiting for
    // it.
    auto ka = request(16, 3);
    ASSERT_TRUE(cp.peer->send(ka.data(), ka.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    PipeMsg hup = pmDoHUp;
    ASSERT_EQ(Task::postById(cp.id, &hup), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The reply echoes the four bytes sent after the HUP, and one client task is still alive. The
    // reload therefore neither split the request nor ended the client.
    ASSERT_TRUE(cp.peer->send("wxyz", 4));
    Frame f;
    ASSERT_TRUE(readFrame(*cp.peer, f));
    EXPECT_EQ(f.code, 0x1010u);
    EXPECT_EQ(std::string(f.payload.begin(), f.payload.end()), "wxyz");
    EXPECT_EQ(UsbSrvPrcs::alive.load(), 1);
}

TEST(usbsrv_client_reload, FinEndsAClientInAPayloadWait)
{
    ClientPair cp;
    auto ka = request(16, 3);
    ASSERT_TRUE(cp.peer->send(ka.data(), ka.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    PipeMsg fin = pmFIN;
    // A FIN during the same wait ends the task, and its mailbox is closed.
    ASSERT_EQ(Task::postById(cp.id, &fin), 0);
    EXPECT_TRUE(waitUntil([] { return UsbSrvPrcs::alive.load() == 0; }));
    EXPECT_TRUE(cp.box->closed());
}

TEST(usbsrv_client_tls, TwoRequestsInOneRecordAreBothAnswered)
{
    certRoot();
    ClientPair cp(true);
    ASSERT_TRUE(cp.tlsUp);
    // A hello followed by a keep-alive carrying "ping", written with one SSL_write so both arrive
    // in one TLS record.
    auto a = request(1, 1), b = request(16, 2);
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), {'p', 'i', 'n', 'g'});
    ASSERT_EQ(SSL_write(cp.peer->conn().ssl, a.data(), int(a.size())), int(a.size()));
    Frame f1, f2;
    ASSERT_TRUE(readFrame(*cp.peer, f1));
    ASSERT_TRUE(readFrame(*cp.peer, f2));
    EXPECT_EQ(f1.code, 0x1001u);
    // The frames come back in request order: 0x1001, then 0x1010.
    EXPECT_EQ(f2.code, 0x1010u);
}

// Requests in records of their own that arrive together: the server reads
// ahead, so the later records wait inside the session, not on the socket.
TEST(usbsrv_client_tls, RequestsInRecordsOfTheirOwnAreAllAnswered)
{
    certRoot();
    ClientPair cp(true);
    ASSERT_TRUE(cp.tlsUp);
    std::vector<std::vector<uint8_t>> reqs = {request(1, 1), request(16, 2), request(1, 3)};
    reqs[1].insert(reqs[1].end(), {'p', 'i', 'n', 'g'});
    for (const auto& r : reqs)
        ASSERT_EQ(SSL_write(cp.peer->conn().ssl, r.data(), int(r.size())), int(r.size()));
    const uint32_t want[] = {0x1001u, 0x1010u, 0x1001u};
    for (uint32_t code : want) {
        Frame f;
        ASSERT_TRUE(readFrame(*cp.peer, f));
        EXPECT_EQ(f.code, code);
    }
}

TEST(usbsrv_client_tls, FailedHandshakeEndsTheClient)
{
    certRoot();
    // cp is a plain pair whose task stays alive, so the count drops to 1 once the TLS task started
    // below has ended.
    ClientPair cp;  // plain peer against a TLS client task below
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    TcpConnection* c = new TcpConnection(nullptr, nullptr, -1);
    c->fd = sv[0];
    c->state = Connection::Connected;
    UsbSrvPrcs* t = new UsbSrvPrcs(c, true);
    ASSERT_GT(t->start(0x8000), 0);
    // HTTP text where a TLS handshake is expected makes the handshake fail, and that task ends.
    ASSERT_EQ(write(sv[1], "GET / HTTP/1.0\r\n\r\n", 18), 18);
    EXPECT_TRUE(waitUntil([] { return UsbSrvPrcs::alive.load() == 1; }));
    close(sv[1]);
}

}  // namespace
