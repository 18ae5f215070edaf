// Owner confinement: mailboxes, the release signal, and notices posted by
// many threads while the owner writes large frames.
#include "client_fixture.h"
#include "devtable.h"
#include "frames.h"
#include "iofile.h"
#include "mailbox.h"
#include "protocol.h"
#include <gtest/gtest.h>
#include <atomic>
#include <map>

using namespace usbt;

namespace {

// Builds a usbNoticeTaken notice for the given slot and port, with no waiter attached.
MailItem notice(uint8_t slot, uint8_t port)
{
    MailItem it;
    it.kind = MailItem::Notice;
    it.notice.code = usbNoticeTaken;
    it.notice.slot = slot;
    it.notice.port = port;
    return it;
}

// close() wakes the waiter of an item that is still queued without marking it handled. A post
// after close is refused, but its waiter is still woken. The box ends up empty.
TEST(usbsrv_client_mailbox, ItemsAfterTheEndAreDroppedAndWaitersWoken)
{
    ClientMailbox box;
    MailItem queued = notice(1, 1);
    queued.waiter = std::make_shared<MailWaiter>();
    auto w1 = queued.waiter;
    EXPECT_TRUE(box.post(queued));
    box.close();
    EXPECT_TRUE(w1->woken());
    EXPECT_FALSE(w1->handled());
    MailItem late = notice(2, 2);
    late.waiter = std::make_shared<MailWaiter>();
    auto w2 = late.waiter;
    EXPECT_FALSE(box.post(late));
    EXPECT_TRUE(w2->woken());
    EXPECT_EQ(box.size(), 0u);
}

// take() returns every queued item in posting order and leaves the box empty.
TEST(usbsrv_client_mailbox, TakeEmptiesInOrder)
{
    ClientMailbox box;
    for (uint8_t i = 0; i < 5; ++i)
        box.post(notice(i, 0));
    auto items = box.take();
    ASSERT_EQ(items.size(), 5u);
    for (uint8_t i = 0; i < 5; ++i)
        EXPECT_EQ(items[i].notice.slot, i);
    EXPECT_TRUE(box.take().empty());
}

// released is set before the signal, so the predicate already holds when the waiter wakes.
// Finishing well under the 2000 ms limit shows the signal ended the wait. With a false predicate,
// the 50 ms wait returns false.
TEST(usbsrv_client_mailbox, ReleaseSignalWakesAWaiterEarly)
{
    std::atomic<bool> released{false};
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        released = true;
        signalDeviceReleased(3);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitForRelease(3, 2000, [&] { return released.load(); }, nullptr));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    t.join();
    EXPECT_FALSE(waitForRelease(3, 50, [] { return false; }, nullptr));
}

// Slot 4 is routed to the pair's mailbox and cleared at the end so that later tests do not inherit
// it. The second call shows an ended owner still answers promptly.
TEST(usbsrv_client_mailbox, TakeAwayReachesTheOwnerAndEndsWithIt)
{
    ClientPair cp;
    setSlotOwnerBox(4, cp.box);
    // The owner handles the item (it owns nothing there) and wakes us.
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(takeAwayAndWait(4, TakeReason::Stolen, 2000, nullptr));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    ASSERT_TRUE(cp.end());
    // An owner that has ended answers at once.
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(takeAwayAndWait(4, TakeReason::Gone, 2000, nullptr));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    setSlotOwnerBox(4, nullptr);
}

// A single static 64 KiB buffer of 0x5A serves every call; each reply carries the usbDone status.
int bigHandler(ioFile* rec, const UsbReqHeader& h)
{
    static std::vector<uint8_t> big(65536, 0x5A);
    return writeReply(rec, makeReplyHeader(h, usbDone, 0), big.data(), big.size());
}

// 4 threads post 10 000 notices each while the owner answers requests
// with 64 KiB replies: every frame parses, every notice arrives whole and
// in its thread's order.
void floodNotices(bool tls)
{
    constexpr int kThreads = 4, kPerThread = 10000, kRequests = 100;
    if (tls)
        certRoot();
    // Request code 2 is served by bigHandler only for the duration of this function.
    registerUsbHandler(2, bigHandler);
    ClientPair cp(tls);
    if (tls) {
        ASSERT_TRUE(cp.tlsUp);
    }
    std::vector<uint8_t> reqs;
    for (int i = 0; i < kRequests; ++i) {
        auto r = request(2, uint32_t(i));
        reqs.insert(reqs.end(), r.begin(), r.end());
    }
    // All 100 requests go out in one send before the posters start, so replies and notices
    // interleave on the wire.
    ASSERT_TRUE(cp.peer->send(reqs.data(), reqs.size()));
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                cp.box->post(notice(uint8_t(t), uint8_t(i)));
        });
    int replies = 0, notices = 0;
    int next[kThreads] = {};
    bool ordered = true;
    Frame f;
    // The loop stops once every reply and notice has been counted, or as soon as readFrame fails.
    while ((replies < kRequests || notices < kThreads * kPerThread) && readFrame(*cp.peer, f)) {
        if (f.reply) {
            ASSERT_EQ(f.code, 0x1002u);
            ASSERT_EQ(f.payload.size(), 65536u);
            // Bytes 8 to 11 of the reply header, read big-endian, must equal the sequence number
            // request() was given, so replies arrive in request order.
            ASSERT_EQ(be32(f.head.data() + 8), uint32_t(replies));
            ++replies;
        } else {
            ASSERT_EQ(f.code, 17u);
            ASSERT_EQ(f.payload.size(), 2u);
            // A notice payload is the posting thread's index followed by the low byte of its
            // counter.
            int t = f.payload[0];
            ASSERT_LT(t, kThreads);
            // Comparing against uint8_t(next[t]) follows the counter's wrap every 256 notices. The
            // result is accumulated rather than asserted, so reading keeps draining after a
            // mismatch.
            ordered &= f.payload[1] == uint8_t(next[t]);
            ++next[t];
            ++notices;
        }
    }
    for (auto& th : posters)
        th.join();
    EXPECT_EQ(replies, kRequests);
    // On a shortfall, the message reports how many items still sit in the mailbox and how many
    // clients are alive.
    EXPECT_EQ(notices, kThreads * kPerThread) << "waiting in the mailbox: " << cp.box->size()
                                              << ", clients: " << UsbSrvPrcs::alive.load();
    EXPECT_TRUE(ordered);
    registerUsbHandler(2, nullptr);
}

TEST(usbsrv_client_confinement, NoticesBetweenLargeFramesPlain)
{
    floodNotices(false);
}

TEST(usbsrv_client_confinement, NoticesBetweenLargeFramesTls)
{
    floodNotices(true);
}

}  // namespace
