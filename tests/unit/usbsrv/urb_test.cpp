// Transfers between a client and its devices: splitting, queueing,
// isochronous completions, cancelling, errors, hostile sizes, take-away
// and integrity, against the simulated host's models.
#include "urb_fixture.h"
#include "connect.h"

#include <gtest/gtest.h>
#include <chrono>
#include <thread>

namespace {
using namespace urbt;

// These are the transfer type bytes that urbRequest puts into the request.
constexpr uint8_t kBulk = 3, kInt = 1, kIso = 0, kCtl = 2;
// A loop-model device on bus 1 at devpath 1.1, which returns on endpoint 0x81 the bytes that were
// written to endpoint 0x01.
const char* const kLoop = "id=a model=loop bus=1 devpath=1.1";

// ---- piece sizes ----

TEST(usb_urb_PieceSizes, FastLinkGetsLargerPieces)
{
    int in = 0, out = 0;
    // With true, IN pieces are 0x20000 (128 KiB) and OUT pieces are 0x18000 (96 KiB); with false,
    // both are 0x10000.
    urbPieceSizes(true, &in, &out);
    EXPECT_EQ(in, 0x20000);
    EXPECT_EQ(out, 0x18000);
    urbPieceSizes(false, &in, &out);
    EXPECT_EQ(in, 0x10000);
    EXPECT_EQ(out, 0x10000);
}

// ---- splitting ----

class usb_urb_Split : public UrbTest {};

TEST_F(usb_urb_Split, ShortSecondPieceEndsALargeIn)
{
    own(kLoop);
    auto data = randomBytes(200000, 1);
    ASSERT_TRUE(send(urbRequest(1, 0, 1, 0x01, kBulk, 0, data)));
    Reply fin;
    ASSERT_TRUE(finalOf(1, fin));
    EXPECT_EQ(fin.status, 0u);
    EXPECT_EQ(stat("a", "submitted_01"), 4);  // 65536 x 3 + 3392
    // The model answers the first piece of the next IN with 65536 bytes and the second with only
    // 100, so the 200000-byte read ends after 65636 bytes.
    ASSERT_EQ(sim().command("shortin id=a ep=0x81 len=65536,100"), "ok");
    ASSERT_TRUE(send(urbRequest(2, 0, 1, 0x81, kBulk, 200000, {})));
    Reply r;
    // A full 65536-byte piece comes as a piece frame that keeps the request's echo byte 0x5E in
    // word0, and the short one is the final completion.
    ASSERT_TRUE(next(r));
    EXPECT_EQ(r.opcode, kUsbReplyUrbPiece);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.payload.size(), 65536u);
    EXPECT_EQ(r.word0[3], 0x5E);
    ASSERT_TRUE(next(r));
    EXPECT_EQ(r.opcode, kUsbReplyUrb);
    EXPECT_EQ(r.payload.size(), 100u);
    EXPECT_TRUE(std::equal(r.payload.begin(), r.payload.end(), data.begin() + 65536));
    // Only two pieces were submitted, because the short piece ends the transfer without a third.
    EXPECT_EQ(stat("a", "submitted_81"), 2);
}

TEST_F(usb_urb_Split, EmptyOutIsOnePiece)
{
    own(kLoop);
    // An OUT with no data still makes one submission and one final completion of length 0, with no
    // piece frames before it.
    ASSERT_TRUE(send(urbRequest(3, 0, 1, 0x01, kBulk, 0, {})));
    Reply fin;
    int pieces = 0;
    ASSERT_TRUE(finalOf(3, fin, nullptr, &pieces));
    EXPECT_EQ(pieces, 0);
    EXPECT_EQ(fin.status, 0u);
    EXPECT_EQ(fin.length, 0u);
    EXPECT_EQ(stat("a", "submitted_01"), 1);
}

TEST_F(usb_urb_Split, VideoDeviceIsNeverSplit)
{
    own("id=a model=loop bus=1 devpath=1.1 video=1");
    // The record is also marked as video so that the 200000-byte transfers go to the device whole,
    // as one submission each way.
    myDevs[0].video = true;
    auto data = randomBytes(200000, 2);
    ASSERT_TRUE(send(urbRequest(1, 0, 1, 0x01, kBulk, 0, data)));
    Reply fin;
    ASSERT_TRUE(finalOf(1, fin));
    ASSERT_TRUE(send(urbRequest(2, 0, 1, 0x81, kBulk, 200000, {})));
    std::vector<uint8_t> got;
    int pieces = 0;
    // The whole read comes back in the final frame alone, so pieces stays 0 and got holds exactly
    // what was written.
    ASSERT_TRUE(finalOf(2, fin, &got, &pieces));
    EXPECT_EQ(pieces, 0);
    EXPECT_EQ(got, data);
    EXPECT_EQ(stat("a", "submitted_01"), 1);
    EXPECT_EQ(stat("a", "submitted_81"), 1);
}

// ---- queueing ----

enum class FirstEnds { Data, Stall, Unlink };

std::string queueCaseName(const ::testing::TestParamInfo<FirstEnds>& i)
{
    // The names are indexed by the enum's order, so Data, Stall and Unlink must stay in this
    // order.
    static const char* const kNames[] = {"data", "stall", "unlink"};
    return kNames[int(i.param)];
}

class usb_urb_Queue : public UrbTest, public ::testing::WithParamInterface<FirstEnds> {};

// The second bulk IN of an endpoint waits for the first, however the first
// ends, and is then started by the reaper.
TEST_P(usb_urb_Queue, SecondBulkInWaitsForTheFirst)
{
    own(kLoop);
    // Two 64-byte bulk INs go to the same endpoint, and while the loop holds no data both of them
    // wait.
    ASSERT_TRUE(send(urbRequest(1, 0, 1, 0x81, kBulk, 64, {})));
    ASSERT_TRUE(send(urbRequest(2, 0, 1, 0x81, kBulk, 64, {})));
    ASSERT_TRUE(usbtest::waitFor([] { return stat("a", "submitted_81") == 1; }));
    // The sleep gives a wrongly started second IN time to show up in the count before the count is
    // checked again.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(stat("a", "submitted_81"), 1);
    Reply r;
    switch (GetParam()) {
    case FirstEnds::Data:
        break;
    case FirstEnds::Stall:
        // One stall ends tag 1 with status 3 and error -32, which leaves the queue free for tag 2.
        ASSERT_EQ(sim().command("stall id=a ep=0x81 count=1"), "ok");
        ASSERT_TRUE(next(r));
        EXPECT_EQ(r.tag, 1u);
        EXPECT_EQ(r.status, 3u);
        EXPECT_EQ(r.error, -32);
        break;
    case FirstEnds::Unlink:
        // The unlink (opcode 9) names tag 1 as a big-endian word in its payload, and its answer is
        // opcode 0x1009.
        ASSERT_TRUE(send(simple(9, 77, {0, 0, 0, 1})));
        ASSERT_TRUE(next(r));
        EXPECT_EQ(r.opcode, 0x1009u);
        EXPECT_EQ(r.status, 0u);
        break;
    }
    // Once the first transfer has ended without data, the second must have been submitted by the
    // reaper before any data is written.
    if (GetParam() != FirstEnds::Data) {
        ASSERT_TRUE(usbtest::waitFor([] { return stat("a", "submitted_81") == 2; }));
    }
    auto data = randomBytes(64, 3);
    // These 64 bytes must be read by the transfer that is on the device: tag 1 in the Data case,
    // tag 2 otherwise.
    ASSERT_TRUE(send(urbRequest(3, 0, 1, 0x01, kBulk, 0, data)));
    std::vector<uint32_t> order;
    std::vector<uint8_t> got;
    // The loop stops after two frames: the completion of OUT tag 3, and the completion of the IN
    // that took the data.
    while (order.size() < 2u && next(r)) {
        order.push_back(r.tag);
        if (r.tag == 1 || r.tag == 2)
            got.insert(got.end(), r.payload.begin(), r.payload.end());
        EXPECT_EQ(r.status, 0u) << r.tag;
    }
    if (GetParam() == FirstEnds::Data) {
        // The first takes the data; the second waits for more.
        EXPECT_EQ(got, data);
        // Tag 2 is still waiting, so a second OUT (tag 4) feeds it; its completion and tag 4's may
        // come in either order.
        auto more = randomBytes(64, 4);
        ASSERT_TRUE(send(urbRequest(4, 0, 1, 0x01, kBulk, 0, more)));
        Reply a, b;
        ASSERT_TRUE(next(a));
        ASSERT_TRUE(next(b));
        EXPECT_TRUE((a.tag == 2 && a.payload == more) || (b.tag == 2 && b.payload == more));
    } else {
        EXPECT_EQ(got, data);
        EXPECT_NE(std::find(order.begin(), order.end(), 2u), order.end());
    }
    Reply none;
    // After this, no frame may arrive within 20 ticks, so no stray or duplicate completion is left
    // over.
    EXPECT_FALSE(next(none, 20));
}

INSTANTIATE_TEST_SUITE_P(usb_urb, usb_urb_Queue,
                         ::testing::Values(FirstEnds::Data, FirstEnds::Stall, FirstEnds::Unlink),
                         queueCaseName);

TEST_F(usb_urb_Queue, FourthIsochronousInWaits)
{
    own("id=a model=iso bus=1 devpath=1.1");
    // Alternate setting 1 of interface 1 is selected first, which the tests do before using the
    // iso model's isochronous endpoint 0x83.
    ASSERT_EQ(myDevs[0].fs->setInterface(1, 1), 0);
    // The 300 ms NAK holds the first transfers on the device, which lets the count show how many
    // of them were started.
    ASSERT_EQ(sim().command("nak id=a ep=0x83 ms=300"), "ok");
    for (uint32_t t = 1; t <= 4; ++t)
        ASSERT_TRUE(send(urbRequest(t, 0, 1, 0x83, kIso, 48, {}, {16, 16, 16})));
    // Only three of the four isochronous INs are submitted at once; the fourth waits until one of
    // them has completed.
    ASSERT_TRUE(usbtest::waitFor([] { return stat("a", "submitted_83") == 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(stat("a", "submitted_83"), 3);
    for (uint32_t t = 1; t <= 4; ++t) {
        Reply fin;
        ASSERT_TRUE(finalOf(t, fin));
        EXPECT_EQ(fin.status, 0u);
    }
    EXPECT_EQ(stat("a", "submitted_83"), 4);
}

// A waiting transfer whose start fails is completed at once, and the one
// behind it still runs.
TEST_F(usb_urb_Queue, WaitingTransferThatCannotStartIsCompleted)
{
    own(kLoop);
    // Three bulk INs are sent on one endpoint, so tags 2 and 3 wait behind tag 1.
    for (uint32_t t = 1; t <= 3; ++t)
        ASSERT_TRUE(send(urbRequest(t, 0, 1, 0x81, kBulk, 64, {})));
    ASSERT_TRUE(usbtest::waitFor([] { return stat("a", "submitted_81") == 1; }));
    // Only the next submission fails, with errno 5, and that submission is tag 2's start once tag
    // 1 is gone.
    ASSERT_EQ(sim().command("fail id=a op=submit errno=5 count=1"), "ok");
    ASSERT_TRUE(send(simple(9, 50, {0, 0, 0, 1})));
    Reply r;
    ASSERT_TRUE(next(r));
    EXPECT_EQ(r.opcode, 0x1009u);
    // Tag 2 is completed at once with status 3 and error -5 instead of being left waiting; after
    // that, tag 3 must be started.
    ASSERT_TRUE(next(r));
    EXPECT_EQ(r.tag, 2u);
    EXPECT_EQ(r.opcode, kUsbReplyUrb);
    EXPECT_EQ(r.status, 3u);
    EXPECT_EQ(r.error, -5);
    auto data = randomBytes(64, 13);
    // The loop returns this OUT's data to tag 3, which shows that the queue went on after the
    // failed start.
    ASSERT_TRUE(send(urbRequest(4, 0, 1, 0x01, kBulk, 0, data)));
    std::vector<uint8_t> got;
    Reply fin;
    ASSERT_TRUE(finalOf(3, fin, &got));
    EXPECT_EQ(got, data);
}

// The data of a full piece reaches the client even when the next piece
// cannot be submitted.
TEST_F(usb_urb_Split, FailedNextPieceKeepsTheDataBefore)
{
    own(kLoop);
    auto data = randomBytes(200000, 14);
    ASSERT_TRUE(send(urbRequest(1, 0, 1, 0x01, kBulk, 0, data)));
    Reply r;
    ASSERT_TRUE(finalOf(1, r));
    // The NAK keeps the first IN piece on the device long enough for the failure to be set up
    // before the second piece is submitted.
    ASSERT_EQ(sim().command("nak id=a ep=0x81 ms=300"), "ok");
    ASSERT_TRUE(send(urbRequest(2, 0, 1, 0x81, kBulk, 200000, {})));
    ASSERT_TRUE(usbtest::waitFor([] { return stat("a", "submitted_81") == 1; }));
    ASSERT_EQ(sim().command("fail id=a op=submit errno=5 count=1"), "ok");
    // The first 65536 bytes that the loop returns still reach the client as a piece frame.
    ASSERT_TRUE(next(r));
    EXPECT_EQ(r.opcode, kUsbReplyUrbPiece);
    ASSERT_EQ(r.payload.size(), 65536u);
    EXPECT_TRUE(std::equal(r.payload.begin(), r.payload.end(), data.begin()));
    // The failed submission of the second piece becomes the final completion, with status 3 and
    // error -5.
    ASSERT_TRUE(next(r));
    EXPECT_EQ(r.opcode, kUsbReplyUrb);
    EXPECT_EQ(r.status, 3u);
    EXPECT_EQ(r.error, -5);
}

// ---- isochronous ----

class usb_urb_Iso : public UrbTest {
protected:
    void SetUp() override
    {
        UrbTest::SetUp();
        own("id=a model=iso bus=1 devpath=1.1");
        ASSERT_EQ(myDevs[0].fs->setInterface(1, 1), 0);
    }
};

TEST_F(usb_urb_Iso, PacketsCompactedBehindTheirDescriptors)
{
    // Three packets of 16 bytes are asked for, so the IN length is 48.
    ASSERT_TRUE(send(urbRequest(1, 0, 1, 0x83, kIso, 48, {}, {16, 16, 16})));
    Reply fin;
    ASSERT_TRUE(finalOf(1, fin));
    ASSERT_EQ(fin.status, 0u);
    // The first three bytes of word0 hold the packet count in big-endian order, here 0, 0, 3.
    EXPECT_EQ(fin.word0[0], 0);
    EXPECT_EQ(fin.word0[1], 0);
    EXPECT_EQ(fin.word0[2], 3);
    // The model returns packets of 10, 0 and 7 bytes, so the reply holds three 16-byte descriptors
    // (48 bytes) followed by 17 data bytes with no gaps.
    ASSERT_EQ(fin.payload.size(), 48u + 17u);
    // Each offset is the sum of the lengths before it: 0, then 0+10=10, then 10+0=10.
    const uint32_t offsets[3] = {0, 10, 10}, lens[3] = {10, 0, 7};
    for (int k = 0; k < 3; ++k) {
        const uint8_t* d = fin.payload.data() + 16 * k;
        auto le = [&](int w) { return uint32_t(d[4 * w] | d[4 * w + 1] << 8 | d[4 * w + 2] << 16 | uint32_t(d[4 * w + 3]) << 24); };
        EXPECT_EQ(le(0), 0u);
        EXPECT_EQ(le(1), offsets[k]);
        EXPECT_EQ(le(2), lens[k]);
        EXPECT_EQ(le(3), 0x12345678u);
    }
}

struct IsoCase {
    const char* name;
    uint32_t count;       // packets claimed in the header
    uint32_t inLength;
    uint32_t status;
    int32_t error;
};

class usb_urb_IsoRefused : public usb_urb_Iso, public ::testing::WithParamInterface<IsoCase> {};

TEST_P(usb_urb_IsoRefused, AnsweredAndTheStreamStaysInStep)
{
    const IsoCase& c = GetParam();
    // Each claimed packet asks for 16 bytes, so the lengths total 16 times count.
    std::vector<uint32_t> lens(c.count, 16);
    ASSERT_TRUE(send(urbRequest(1, 0, 1, 0x83, kIso, c.inLength, {}, lens)));
    Reply fin;
    ASSERT_TRUE(finalOf(1, fin));
    EXPECT_EQ(fin.status, c.status);
    EXPECT_EQ(fin.error, c.error);
    EXPECT_TRUE(understood());
}

// The cases are 129 packets, which is over 128; zero packets; and three packets whose lengths
// total 48 against an IN length of 47. Each gets its one completion, and the ping after it must
// still be read in step.
INSTANTIATE_TEST_SUITE_P(usb_urb, usb_urb_IsoRefused,
                         ::testing::Values(IsoCase{"over128", 129, 129 * 16, 3, 71},
                                           IsoCase{"none", 0, 0, 3, -22},
                                           IsoCase{"lengthsBeyondBuffer", 3, 47, 3, 71}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- cancelling ----

class usb_urb_Cancel : public UrbTest {};

TEST_F(usb_urb_Cancel, UnlinkedBusyInNeverCompletes)
{
    own(kLoop);
    // A 512-byte IN is sent, and it stays on the device because the loop holds no data.
    ASSERT_TRUE(send(urbRequest(5, 0, 1, 0x81, kBulk, 512, {})));
    ASSERT_TRUE(usbtest::waitFor([] { return stat("a", "submitted_81") == 1; }));
    // The unlink names tag 5, the waiting IN.
    ASSERT_TRUE(send(simple(9, 6, {0, 0, 0, 5})));
    Reply r;
    ASSERT_TRUE(next(r));
    EXPECT_EQ(r.opcode, 0x1009u);
    EXPECT_EQ(r.tag, 6u);
    EXPECT_EQ(r.status, 0u);
    // Data that comes later goes to nobody.
    ASSERT_TRUE(send(urbRequest(7, 0, 1, 0x01, kBulk, 0, randomBytes(512, 5))));
    ASSERT_TRUE(next(r));
    EXPECT_EQ(r.tag, 7u);
    // Only tag 7's completion comes; the unlinked IN sends no frame even after data for it has
    // arrived.
    EXPECT_FALSE(next(r, 30));
    EXPECT_TRUE(usbtest::waitFor([] { return sUrb::alive.load() == 0; }));
}

TEST_F(usb_urb_Cancel, UnlinkOfAnUnknownTagIsDone)
{
    own(kLoop);
    // The tag 0x09090909 names no transfer, yet the unlink is still answered with status 0 and
    // error 0.
    ASSERT_TRUE(send(simple(9, 6, {9, 9, 9, 9})));
    Reply r;
    ASSERT_TRUE(next(r));
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.error, 0);
}

TEST_F(usb_urb_Cancel, AbortCompletesEveryTransferOfTheEndpoint)
{
    own(kLoop);
    // One IN is on the device and two wait behind it; the abort must end all three.
    for (uint32_t t = 1; t <= 3; ++t)
        ASSERT_TRUE(send(urbRequest(t, 0, 1, 0x81, kBulk, 512, {})));
    ASSERT_TRUE(usbtest::waitFor([] { return stat("a", "submitted_81") == 1; }));
    // The abort (opcode 11) carries slot 0, port 1 and endpoint 0x81.
    ASSERT_TRUE(send(simple(11, 9, {0, 1, 0x81})));
    int aborted = 0, done = 0;
    Reply r;
    // The three aborted completions and the one 0x100B answer are counted here, since the test
    // does not fix their order.
    while ((aborted < 3 || done < 1) && next(r)) {
        if (r.opcode == 0x100B) {
            EXPECT_EQ(r.status, 0u);
            ++done;
        } else {
            EXPECT_EQ(r.opcode, kUsbReplyUrb);
            EXPECT_EQ(r.status, 2u);
            EXPECT_EQ(r.error, 32);
            ++aborted;
        }
    }
    EXPECT_EQ(aborted, 3);
    EXPECT_EQ(done, 1);
    // The endpoint serves the next one.
    auto data = randomBytes(32, 6);
    ASSERT_TRUE(send(urbRequest(20, 0, 1, 0x01, kBulk, 0, data)));
    // Tag 20's data goes in before tag 21's read, so the read gets exactly those 32 bytes.
    ASSERT_TRUE(send(urbRequest(21, 0, 1, 0x81, kBulk, 32, {})));
    std::vector<uint8_t> got;
    Reply fin;
    ASSERT_TRUE(finalOf(21, fin, &got));
    EXPECT_EQ(got, data);
}

TEST_F(usb_urb_Cancel, UnlinkOfABusyMultiPieceOut)
{
    own(kLoop);
    // The NAK outlasts any delay of a loaded machine; the unlink ends it.
    ASSERT_EQ(sim().command("nak id=a ep=0x01 ms=5000"), "ok");
    // 4 x 65536 bytes at the 0x10000 OUT piece size make four pieces, and all four are on the
    // device together under the NAK.
    ASSERT_TRUE(send(urbRequest(1, 0, 1, 0x01, kBulk, 0, randomBytes(4 * 65536, 7))));
    ASSERT_TRUE(usbtest::waitFor([] { return stat("a", "submitted_01") == 4; }));
    // Unlinking tag 1 must take back all four pieces with a single answer and no completion for
    // the transfer.
    ASSERT_TRUE(send(simple(9, 2, {0, 0, 0, 1})));
    Reply r;
    ASSERT_TRUE(next(r));
    EXPECT_EQ(r.opcode, 0x1009u);
    EXPECT_FALSE(next(r, 40));
    EXPECT_TRUE(usbtest::waitFor([] { return sUrb::alive.load() == 0; }));
    EXPECT_TRUE(understood());
}

// ---- errors ----

class usb_urb_Errors : public UrbTest {};

TEST_F(usb_urb_Errors, StallInALargeOutCompletesOnce)
{
    own(kLoop);
    ASSERT_EQ(sim().command("stall id=a ep=0x01 count=1"), "ok");
    // 1 MiB is sixteen 65536-byte pieces; only the first is stalled, and the rest must not bring
    // more completions.
    ASSERT_TRUE(send(urbRequest(1, 0, 1, 0x01, kBulk, 0, randomBytes(1 << 20, 8))));
    Reply r;
    ASSERT_TRUE(next(r));
    EXPECT_EQ(r.opcode, kUsbReplyUrb);
    EXPECT_EQ(r.status, 3u);
    EXPECT_EQ(r.error, -32);
    // No second completion may come within 30 ticks after the failure.
    EXPECT_FALSE(next(r, 30));
    EXPECT_TRUE(usbtest::waitFor([] { return sUrb::alive.load() == 0; }));
    EXPECT_TRUE(understood());
}

// A piece that fails while the rest of the payload is still on its way:
// the rest is read and dropped, the failure is the one completion, and the
// next request is read in step.
TEST_F(usb_urb_Errors, StallWhileThePayloadComesCompletesOnceAfterIt)
{
    own(kLoop);
    ASSERT_EQ(sim().command("stall id=a ep=0x01 count=1"), "ok");
    auto req = urbRequest(1, 0, 1, 0x01, kBulk, 0, randomBytes(6 * 65536, 15));
    // The first send holds the 24-byte head, the whole first piece and 1000 bytes of the second:
    // req.size() - 5 x 65536 + 1000 = 24 + 65536 + 1000.
    const size_t first = req.size() - 5 * 65536 + 1000;
    ASSERT_TRUE(send(std::vector<uint8_t>(req.begin(), req.begin() + long(first))));
    // The first piece is with the device (and failed) before the rest comes.
    ASSERT_TRUE(usbtest::waitFor([] { return stat("a", "submitted_01") == 1; }));
    // The rest of the payload arrives after the failure. It must be read and dropped and must not
    // be taken as the next request.
    ASSERT_TRUE(send(std::vector<uint8_t>(req.begin() + long(first), req.end())));
    Reply r;
    ASSERT_TRUE(next(r));
    EXPECT_EQ(r.opcode, kUsbReplyUrb);
    EXPECT_EQ(r.status, 3u);
    EXPECT_EQ(r.error, -32);
    EXPECT_FALSE(next(r, 30));
    EXPECT_TRUE(understood());
    EXPECT_TRUE(usbtest::waitFor([] { return sUrb::alive.load() == 0; }));
}

TEST_F(usb_urb_Errors, InterruptStallIsReported)
{
    own(kLoop);
    ASSERT_EQ(sim().command("stall id=a ep=0x83 count=1"), "ok");
    ASSERT_TRUE(send(urbRequest(1, 0, 1, 0x83, kInt, 8, {})));
    Reply fin;
    ASSERT_TRUE(finalOf(1, fin));
    EXPECT_EQ(fin.status, 3u);
    EXPECT_EQ(fin.error, -32);
}

TEST_F(usb_urb_Errors, SubmitOfAGoneDevice)
{
    own(kLoop);
    // With no count, every submission fails with errno 19, which gives status 2 and error -19
    // rather than the status 3 of other failures.
    ASSERT_EQ(sim().command("fail id=a op=submit errno=19"), "ok");
    ASSERT_TRUE(send(urbRequest(1, 0, 1, 0x01, kBulk, 0, randomBytes(3 * 65536, 9))));
    Reply fin;
    ASSERT_TRUE(finalOf(1, fin));
    EXPECT_EQ(fin.status, 2u);
    EXPECT_EQ(fin.error, -19);
    EXPECT_TRUE(understood());
}

struct RefusalCase {
    const char* name;
    bool owner;     // the client owns the device
    uint8_t port;   // the port it names
    uint8_t type;
    uint32_t status;
    int32_t error;
};

class usb_urb_Refused : public UrbTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(usb_urb_Refused, OutDataDrainedFirst)
{
    const RefusalCase& c = GetParam();
    own(kLoop);
    // The client loses the device before it sends, and the test's TearDown frees the record of
    // this taken slot.
    if (!c.owner)
        takeAway(0);
    // 70000 bytes is more than one piece, so draining the payload has to go past the first piece's
    // worth.
    ASSERT_TRUE(send(urbRequest(1, 0, c.port, 0x01, c.type, 0, randomBytes(70000, 10))));
    Reply fin;
    ASSERT_TRUE(finalOf(1, fin));
    EXPECT_EQ(fin.status, c.status);
    EXPECT_EQ(fin.error, c.error);
    EXPECT_TRUE(understood());
    // The refused request never writes a byte to the device.
    EXPECT_EQ(stat("a", "bytes_out"), 0);
}

// Each case gets its own status and error; the unknown type 7 is answered with status 0 and error
// 0, and nothing is written in any case.
INSTANTIATE_TEST_SUITE_P(usb_urb, usb_urb_Refused,
                         ::testing::Values(RefusalCase{"notOwner", false, 1, kBulk, 5, 12},
                                           RefusalCase{"notOnItsPort", true, 2, kBulk, 3, 19},
                                           RefusalCase{"unknownType", true, 1, 7, 0, 0},
                                           RefusalCase{"controlStandIn", true, 1, kCtl, 5, 12}),
                         [](const auto& i) { return std::string(i.param.name); });

// A client that stalls inside an OUT payload: only whole pieces reach the
// device, and the connection ends.
TEST_F(usb_urb_Errors, StalledPayloadEndsTheConnection)
{
    own(kLoop);
    auto req = urbRequest(1, 0, 1, 0x01, kBulk, 0, randomBytes(200000, 11));
    // 100000 of the 200000 payload bytes are sent: one whole 65536-byte piece and 34464 bytes of
    // the next.
    req.resize(req.size() - 100000);
    ASSERT_TRUE(send(req));
    Reply r;
    // The client then sends nothing more, and status 3 with error 71 must arrive within 1300
    // ticks.
    ASSERT_TRUE(next(r, 1300));
    EXPECT_EQ(r.status, 3u);
    EXPECT_EQ(r.error, 71);
    EXPECT_FALSE(next(r, 200));
    // The device got only whole pieces, and the partial 34464 bytes are never written.
    EXPECT_EQ(stat("a", "bytes_out") % 65536, 0);
}

// ---- take-away ----

class usb_urb_TakeAway : public UrbTest {};

TEST_F(usb_urb_TakeAway, PendingTransfersCompletedAborted)
{
    // usbConnectInit runs before the devices are owned, which takeAwayAndWait below relies on.
    usbConnectInit();
    own(kLoop, 0, 1);
    own("id=i model=iso bus=1 devpath=1.2", 1, 2);
    ASSERT_EQ(myDevs[1].fs->setInterface(1, 1), 0);
    ASSERT_EQ(sim().command("nak id=a ep=0x01 ms=5000"), "ok");
    ASSERT_EQ(sim().command("nak id=a ep=0x83 ms=5000"), "ok");
    ASSERT_EQ(sim().command("nak id=i ep=0x83 ms=5000"), "ok");
    // The NAKs keep all four transfers pending: an IN, a three-piece OUT and an interrupt IN on
    // slot 0, and an isochronous IN on slot 1.
    ASSERT_TRUE(send(urbRequest(1, 0, 1, 0x81, kBulk, 4096, {})));
    ASSERT_TRUE(send(urbRequest(2, 0, 1, 0x01, kBulk, 0, randomBytes(3 * 65536, 12))));
    ASSERT_TRUE(send(urbRequest(3, 0, 1, 0x83, kInt, 8, {})));
    ASSERT_TRUE(send(urbRequest(4, 1, 2, 0x83, kIso, 48, {}, {16, 16, 16})));
    ASSERT_TRUE(usbtest::waitFor([] { return sUrb::alive.load() == 4; }));
    // Slot 0 is taken first, so its three transfers must complete before the first notice and tag
    // 4 before the second.
    EXPECT_TRUE(takeAwayAndWait(0, TakeReason::Stolen, 3000, nullptr));
    EXPECT_TRUE(takeAwayAndWait(1, TakeReason::Gone, 3000, nullptr));
    EXPECT_TRUE(usbtest::waitFor([] { return sUrb::alive.load() == 0; }));
    // Each transfer completes as aborted before its device's notice.
    int aborted = 0, notices = 0;
    Reply r;
    while ((aborted < 4 || notices < 2) && next(r, 300)) {
        if (r.notice) {
            EXPECT_EQ(r.opcode, 17u);
            ++notices;
        } else {
            EXPECT_EQ(r.status, 2u);
            EXPECT_EQ(r.error, 32);
            // Only tag 4 belongs to slot 1, so it is the only one seen after exactly one notice.
            EXPECT_EQ(notices, r.tag == 4 ? 1 : 0);
            ++aborted;
        }
    }
    EXPECT_EQ(aborted, 4);
    EXPECT_EQ(notices, 2);
    EXPECT_TRUE(understood());
}

// ---- hostile sizes ----

class usb_urb_Caps : public UrbTest {};

TEST_F(usb_urb_Caps, HugeIsochronousCountIsDrainedNotAllocated)
{
    own("id=a model=iso bus=1 devpath=1.1");
    // 2^24-1 is the largest count that fits the three count bytes of word0.
    const uint32_t n = (1u << 24) - 1;
    long before = rssKiB();
    // The head claims all of these packets but does not include their descriptors; the sender
    // thread streams them as zeros.
    std::vector<uint8_t> head = urbRequest(1, 0, 1, 0x83, kIso, 0, {}, {}, n);
    // The roughly 256 MiB of descriptors go out from their own thread, so replies are read while
    // the body is still being sent.
    std::thread sender([&] {
        send(head);
        std::vector<uint8_t> zeros(1 << 20, 0);
        // Each claimed packet has a 16-byte descriptor, so (2^24-1) x 16 bytes must be drained.
        uint64_t left = uint64_t(n) * 16;
        while (left) {
            size_t k = size_t(std::min<uint64_t>(left, zeros.size()));
            if (!cp_->peer->send(zeros.data(), k))
                break;
            left -= k;
        }
    });
    Reply fin;
    bool got = finalOf(1, fin);
    sender.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(fin.status, 3u);
    EXPECT_EQ(fin.error, 71);
    long grown = rssKiB() - before;
    std::printf("RSS grew %ld KiB under a 2^24-1 packet header\n", grown);
    // Resident memory may grow by less than 16 MiB, far below what the descriptors would take if
    // they were stored.
    EXPECT_LT(grown, 16 * 1024);
    EXPECT_TRUE(understood());
}

TEST_F(usb_urb_Caps, QueuedTransfersAreBounded)
{
    own(kLoop);
    long before = rssKiB();
    std::vector<uint8_t> all;
    for (uint32_t t = 1; t <= 1100; ++t) {
        // An IN length of 0xFFFFFFFF asks for 4 GiB, which must not be allocated while the
        // transfer waits.
        auto r = urbRequest(t, 0, 1, 0x81, kBulk, 0xFFFFFFFFu, {});
        all.insert(all.end(), r.begin(), r.end());
    }
    std::thread sender([&] { send(all); });
    int refused = 0;
    Reply r;
    // Of 1100 transfers, 1024 are queued and the other 76 are refused with status 3 and error 12,
    // and every refused tag is above 1024.
    while (refused < 76 && next(r)) {
        EXPECT_EQ(r.status, 3u);
        EXPECT_EQ(r.error, 12);
        EXPECT_GT(r.tag, 1024u);
        ++refused;
    }
    sender.join();
    EXPECT_EQ(refused, 76);
    // All 1024 accepted transfers are alive, but only the first is on the device.
    EXPECT_EQ(sUrb::alive.load(), 1024);
    EXPECT_EQ(stat("a", "submitted_81"), 1);
    long grown = rssKiB() - before;
    std::printf("RSS grew %ld KiB with 1024 queued 4 GiB reads\n", grown);
    EXPECT_LT(grown, 16 * 1024);
    // Aborting the endpoint must complete each of the 1024 queued transfers, as well as giving the
    // 0x100B answer.
    ASSERT_TRUE(send(simple(11, 9, {0, 1, 0x81})));
    int aborted = 0;
    bool answered = false;
    while ((aborted < 1024 || !answered) && next(r)) {
        if (r.opcode == 0x100B)
            answered = true;
        else if (r.status == 2 && r.error == 32)
            ++aborted;
    }
    EXPECT_EQ(aborted, 1024);
    EXPECT_TRUE(usbtest::waitFor([] { return sUrb::alive.load() == 0; }));
}

// ---- integrity ----

class usb_urb_Integrity : public UrbTest, public ::testing::WithParamInterface<int> {};

// 64 MiB through the loopback device in 1 MiB steps, from heap buffers and
// from the mapping pool.
TEST_P(usb_urb_Integrity, LoopbackCarries64MiB)
{
    // 0 and 2048 are the two MinMMap values, named heap and mappingPool in the instantiation
    // below.
    setMinMMap(GetParam());
    own(kLoop);
    // The fixed seed makes the data of each step the same on every run.
    std::mt19937 g(42);
    auto start = std::chrono::steady_clock::now();
    uint32_t tag = 1;
    for (int step = 0; step < 64; ++step) {
        std::vector<uint8_t> data(1 << 20);
        for (auto& b : data)
            b = uint8_t(g());
        ASSERT_TRUE(send(urbRequest(tag, 0, 1, 0x01, kBulk, 0, data)));
        Reply fin;
        ASSERT_TRUE(finalOf(tag, fin));
        ASSERT_EQ(fin.status, 0u);
        ++tag;
        ASSERT_TRUE(send(urbRequest(tag, 0, 1, 0x81, kBulk, 1 << 20, {})));
        std::vector<uint8_t> got;
        ASSERT_TRUE(finalOf(tag, fin, &got));
        ASSERT_EQ(fin.status, 0u);
        ASSERT_EQ(got, data) << "step " << step;
        ++tag;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // 2 x 64 MiB is 134.2 MB, which is divided by the elapsed seconds to give MB/s.
    std::printf("64 MiB each way, MinMMap %d: %.1f MB/s\n", GetParam(), 2 * 64 * 1.048576 / s);
}

INSTANTIATE_TEST_SUITE_P(usb_urb, usb_urb_Integrity, ::testing::Values(0, 2048),
                         [](const auto& i) { return i.param ? std::string("mappingPool") : std::string("heap"); });

}  // namespace
