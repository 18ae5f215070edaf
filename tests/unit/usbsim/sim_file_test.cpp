/*
 * Exercises the simulator's usbdevfs-style device file, mostly against the loop device that
 * openLoop provides, where data sent OUT on 0x01 comes back IN on 0x81. URBs enter through
 * submitUrb, a bus worker completes them, and results reach the caller's urb only when
 * reapUrbNdelay or reapWait returns it. cmd drives the simulator's command channel to inject NAKs,
 * stalls, short reads, failures and limits, and to read stats counters. The groups cover submit
 * rules, discard and close against the running worker, unplug, read-only opens, claims and resets,
 * answers to control requests, epoll readiness and worker wakeups.
 */
#include <sys/epoll.h>
#include <chrono>
#include <cstring>
#include <thread>
#include "sim_fixture.h"

namespace {

constexpr unsigned char kBulk = USBDEVFS_URB_TYPE_BULK;
constexpr unsigned char kInt = USBDEVFS_URB_TYPE_INTERRUPT;
constexpr unsigned char kIso = USBDEVFS_URB_TYPE_ISO;

// An isochronous URB with n packets of the given length each.
struct IsoUrb {
    std::vector<unsigned char> mem;
    std::vector<unsigned char> buf;
    usbdevfs_urb* urb;
    IsoUrb(int n, unsigned len, int declared)
        : mem(sizeof(usbdevfs_urb) + sizeof(usbdevfs_iso_packet_desc) * (n > 0 ? n : 1)),
          buf(static_cast<size_t>(n > 0 ? n : 1) * len, 0xEE)
    {
        urb = reinterpret_cast<usbdevfs_urb*>(mem.data());
        urb->type = kIso;
        urb->endpoint = 0x82;
        urb->flags = USBDEVFS_URB_ISO_ASAP;
        urb->number_of_packets = n;
        urb->buffer = buf.data();
        // declared goes into buffer_length unchanged, so a test can show the simulator sizes iso
        // transfers from the packets instead.
        urb->buffer_length = declared;
        for (int i = 0; i < n; ++i)
            urb->iso_frame_desc[i].length = len;
    }
};

using usbsim_core_submit = SimHostTest;

// The 150 ms NAK holds the OUT URB while its buffer is overwritten. The IN that follows returns
// "abcd", so the data was taken at submit.
TEST_F(usbsim_core_submit, OutDataIsCopiedAtSubmit)
{
    auto f = openLoop();
    ASSERT_EQ(cmd("nak id=a ep=1 ms=150"), "ok");
    TestUrb out(kBulk, 0x01, 4);
    std::memcpy(out.buf.data(), "abcd", 4);
    ASSERT_EQ(f->submitUrb(&out.urb), 0);
    std::memcpy(out.buf.data(), "wxyz", 4);
    ASSERT_EQ(reapWait(*f), &out.urb);
    TestUrb in(kBulk, 0x81, 4);
    ASSERT_EQ(f->submitUrb(&in.urb), 0);
    ASSERT_EQ(reapWait(*f), &in.urb);
    EXPECT_EQ(std::string(in.buf.begin(), in.buf.end()), "abcd");
}

TEST_F(usbsim_core_submit, InResultsReachTheCallerOnlyAtReap)
{
    auto f = openLoop();
    TestUrb out(kBulk, 0x01, 8, 0x42);
    ASSERT_EQ(f->submitUrb(&out.urb), 0);
    ASSERT_EQ(reapWait(*f), &out.urb);
    TestUrb in(kBulk, 0x81, 16);
    // -999 is a marker: it must survive until the reap.
    in.urb.status = -999;
    ASSERT_EQ(f->submitUrb(&in.urb), 0);
    // The completion is already queued here, yet none of the caller's fields or bytes have
    // changed.
    ASSERT_TRUE(ready(*f, 2000));
    EXPECT_EQ(in.urb.actual_length, 0);
    EXPECT_EQ(in.urb.status, -999);
    EXPECT_EQ(in.buf[0], 0xEE);
    usbdevfs_urb* got = nullptr;
    ASSERT_EQ(f->reapUrbNdelay(&got), 0);
    EXPECT_EQ(got, &in.urb);
    EXPECT_EQ(in.urb.status, 0);
    EXPECT_EQ(in.urb.actual_length, 8);
    // The 8 bytes of 0x42 sent OUT fill bytes 0 to 7. Byte 8 keeps 0xEE because only actual_length
    // bytes are written.
    EXPECT_EQ(in.buf[7], 0x42);
    EXPECT_EQ(in.buf[8], 0xEE);
}

TEST_F(usbsim_core_submit, ReapOfNothingIsEagain)
{
    auto f = openLoop();
    usbdevfs_urb* got = nullptr;
    EXPECT_EQ(f->reapUrbNdelay(&got), -EAGAIN);
    TestUrb in(kBulk, 0x81, 16);  // the FIFO is empty: it stays pending
    ASSERT_EQ(f->submitUrb(&in.urb), 0);
    EXPECT_EQ(f->reapUrbNdelay(&got), -EAGAIN);
}

TEST_F(usbsim_core_submit, IsochronousLengthIsTheSumOfItsPackets)
{
    auto f = openLoop("video=1");
    // Alternate setting 1 of interface 1 holds iso endpoint 0x82. At setting 0 the same submit
    // gets -ENOENT, as a reject case shows.
    ASSERT_EQ(f->setInterface(1, 1), 0);
    IsoUrb iso(3, 100, 7);  // the declared length does not count
    iso.urb->iso_frame_desc[2].length = 50;
    ASSERT_EQ(f->submitUrb(iso.urb), 0);
    ASSERT_EQ(reapWait(*f), iso.urb);
    // The length is the sum of the packet lengths: 100 + 100 + 50 = 250. Packet 2 starts at offset
    // 200.
    EXPECT_EQ(iso.urb->actual_length, 250);
    EXPECT_EQ(iso.urb->iso_frame_desc[1].actual_length, 100u);
    EXPECT_EQ(iso.buf[200 + 49], static_cast<unsigned char>(2 + 49));  // copied past the 7
}

struct IsoCountCase {
    int packets;
    int result;
};
class usbsim_core_iso_count : public SimHostTest,
                              public ::testing::WithParamInterface<IsoCountCase> {};

TEST_P(usbsim_core_iso_count, PacketCountIsChecked)
{
    auto f = openLoop("video=1");
    ASSERT_EQ(f->setInterface(1, 1), 0);
    IsoUrb iso(GetParam().packets, 8, 8);
    EXPECT_EQ(f->submitUrb(iso.urb), GetParam().result);
    if (GetParam().result == 0) {
        EXPECT_EQ(reapWait(*f), iso.urb);
    }
}

// 1 to 128 packets are accepted. 0 and 129 are refused at submit, so those cases never reap.
INSTANTIATE_TEST_SUITE_P(usbsim_core, usbsim_core_iso_count,
                         ::testing::Values(IsoCountCase{0, -EINVAL}, IsoCountCase{1, 0},
                                           IsoCountCase{128, 0}, IsoCountCase{129, -EINVAL}),
                         [](const auto& i) { return "packets" + std::to_string(i.param.packets); });

struct RejectCase {
    const char* what;
    unsigned char type;
    unsigned char ep;
    unsigned flags;
    bool nullBuffer;
    int result;
};
class usbsim_core_reject : public SimHostTest, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(usbsim_core_reject, SubmitIsValidatedLikeTheKernel)
{
    // video=1 gives the device its interface 1, but this test never calls setInterface.
    auto f = openLoop("video=1");  // interface 1 stays at alternate setting 0
    const RejectCase& c = GetParam();
    TestUrb u(c.type, c.ep, 8);
    u.urb.flags = c.flags;
    if (c.nullBuffer)
        u.urb.buffer = nullptr;
    EXPECT_EQ(f->submitUrb(&u.urb), c.result) << c.what;
}

// The type check runs one way only: an interrupt URB on bulk endpoint 0x81 is refused, while a
// bulk URB on interrupt endpoint 0x83 is accepted. Unknown flag bits and a null buffer both give
// -EINVAL.
INSTANTIATE_TEST_SUITE_P(
    usbsim_core, usbsim_core_reject,
    ::testing::Values(RejectCase{"outside the alternate setting", kIso, 0x82, 0, false, -ENOENT},
                      RejectCase{"no such endpoint", kBulk, 0x05, 0, false, -ENOENT},
                      RejectCase{"interrupt type on bulk", kInt, 0x81, 0, false, -EINVAL},
                      RejectCase{"unknown flag", kBulk, 0x81, 0x4000, false, -EINVAL},
                      RejectCase{"no buffer", kBulk, 0x81, 0, true, -EINVAL},
                      RejectCase{"bulk on interrupt", kBulk, 0x83, 0, false, 0}),
    [](const auto& i) { return testName(i.param.what); });

TEST_F(usbsim_core_submit, UnconfiguredDeviceIsUnreachable)
{
    auto f = openLoop();
    // Configuration 0 leaves the device unconfigured, so any data URB is refused with
    // -EHOSTUNREACH.
    ASSERT_EQ(f->setConfiguration(0), 0);
    TestUrb u(kBulk, 0x81, 8);
    EXPECT_EQ(f->submitUrb(&u.urb), -EHOSTUNREACH);
}

struct LimitCase {
    const char* how;
    bool byCommand;
};
class usbsim_core_memlimit : public SimHostTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(usbsim_core_memlimit, SecondMebibyteIsRefused)
{
    if (GetParam().byCommand) {
        // The limit can come from the command channel or from the usbcore parameter file under the
        // fixture root; both must behave the same.
        ASSERT_EQ(cmd("memlimit mb=1"), "ok");
    } else {
        std::filesystem::create_directories(root_ + "/sys/module/usbcore/parameters");
        std::ofstream(root_ + "/sys/module/usbcore/parameters/usbfs_memory_mb") << "1\n";
    }
    auto f = openLoop();
    // Each URB is 1 MiB. The first fits in a 1 MB limit and the second would exceed it.
    TestUrb a(kBulk, 0x81, 1 << 20), b(kBulk, 0x81, 1 << 20);
    ASSERT_EQ(f->submitUrb(&a.urb), 0);
    EXPECT_EQ(f->submitUrb(&b.urb), -ENOMEM);
    // Discarding alone does not release the budget. The resubmit succeeds only after the discarded
    // URB is reaped.
    ASSERT_EQ(f->discardUrb(&a.urb), 0);
    ASSERT_EQ(reapWait(*f), &a.urb);
    EXPECT_EQ(f->submitUrb(&b.urb), 0);  // reaping gave the memory back
}

INSTANTIATE_TEST_SUITE_P(usbsim_core, usbsim_core_memlimit,
                         ::testing::Values(LimitCase{"command", true}, LimitCase{"usbcore", false}),
                         [](const auto& i) { return testName(i.param.how); });

TEST_F(usbsim_core_submit, HaltedEndpointCompletesWithEpipeUntilCleared)
{
    auto f = openLoop();
    // A halted endpoint still accepts submits. Each one completes with -EPIPE until clearHalt.
    ASSERT_EQ(cmd("stall id=a ep=0x01"), "ok");
    TestUrb u(kBulk, 0x01, 8);
    ASSERT_EQ(f->submitUrb(&u.urb), 0);
    ASSERT_EQ(reapWait(*f), &u.urb);
    EXPECT_EQ(u.urb.status, -EPIPE);
    ASSERT_EQ(f->clearHalt(0x01), 0);
    // The same urb can be submitted again once it has been reaped.
    ASSERT_EQ(f->submitUrb(&u.urb), 0);
    ASSERT_EQ(reapWait(*f), &u.urb);
    EXPECT_EQ(u.urb.status, 0);
}

TEST_F(usbsim_core_submit, MappedBuffersAreUsedInPlace)
{
    auto f = openLoop();
    ASSERT_EQ(cmd("nak id=a ep=1 ms=150"), "ok");
    // A URB whose buffer lies inside the mapping is used in place, without the copy a plain buffer
    // gets at submit.
    auto* p = static_cast<unsigned char*>(f->mapBuffer(4096));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "abcd", 4);
    usbdevfs_urb out{};
    out.type = kBulk;
    out.endpoint = 0x01;
    out.buffer = p;
    out.buffer_length = 4;
    ASSERT_EQ(f->submitUrb(&out), 0);
    std::memcpy(p, "wxyz", 4);  // no copy was taken: the device sees this
    ASSERT_EQ(reapWait(*f), &out);
    usbdevfs_urb in = out;
    in.endpoint = 0x81;
    in.buffer = p + 100;
    ASSERT_EQ(f->submitUrb(&in), 0);
    ASSERT_EQ(reapWait(*f), &in);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p + 100), 4), "wxyz");
    // 4094 + 4 bytes ends at 4098, past the 4096-byte mapping, so the submit is refused.
    in.buffer = p + 4094;  // runs past the mapping
    EXPECT_EQ(f->submitUrb(&in), -EINVAL);
    EXPECT_EQ(f->unmapBuffer(p, 4096), 0);
}

TEST_F(usbsim_core_submit, ShortInScriptsTheLengths)
{
    auto f = openLoop();
    // The existing comment calls this source mode. After it, IN URBs complete with no OUT to feed
    // them, as the third read's full 512 bytes shows.
    usbdevfs_ctrltransfer ct{0x40, 2, 1, 0, 0, 1000, nullptr};  // source mode
    ASSERT_EQ(f->control(&ct), 0);
    // The listed lengths apply to the next IN URBs in order. Once the list is used up, INs fill
    // their whole buffer again.
    ASSERT_EQ(cmd("shortin id=a ep=0x81 len=100,0"), "ok");
    int got[3];
    for (int& g : got) {
        TestUrb in(kBulk, 0x81, 512);
        ASSERT_EQ(f->submitUrb(&in.urb), 0);
        ASSERT_EQ(reapWait(*f), &in.urb);
        g = in.urb.actual_length;
    }
    EXPECT_EQ(got[0], 100);
    EXPECT_EQ(got[1], 0);
    EXPECT_EQ(got[2], 512);
}

TEST_F(usbsim_core_submit, ControlUrbCarriesItsSetupInTheBuffer)
{
    auto f = openLoop();
    // A control URB's buffer holds the 8-byte setup packet followed by room for the data stage,
    // here 64 bytes.
    TestUrb c(USBDEVFS_URB_TYPE_CONTROL, 0x00, 8 + 64);
    const unsigned char setup[8] = {0x80, 6, 0x00, 0x01, 0, 0, 64, 0};  // GET_DESCRIPTOR device
    std::memcpy(c.buf.data(), setup, 8);
    ASSERT_EQ(f->submitUrb(&c.urb), 0);
    ASSERT_EQ(reapWait(*f), &c.urb);
    EXPECT_EQ(c.urb.status, 0);
    // The 18-byte device descriptor lands after the setup, at buf[8]. buf[8 + 18] keeps its 0xEE,
    // so nothing was written past actual_length.
    EXPECT_EQ(c.urb.actual_length, 18);
    EXPECT_EQ(c.buf[8], 18);
    EXPECT_EQ(c.buf[9], 1);
    EXPECT_EQ(c.buf[8 + 18], 0xEE);
    // Byte 6 is the low byte of wLength. 65 asks for more than the 64 data bytes behind the setup,
    // so the submit is refused.
    c.buf[6] = 65;  // wLength beyond the buffer
    EXPECT_EQ(f->submitUrb(&c.urb), -EINVAL);
}

TEST_F(usbsim_core_submit, ShortReadWithShortNotOkFails)
{
    auto f = openLoop();
    // 10 bytes go OUT, so the 64-byte IN that follows gets only those 10.
    TestUrb out(kBulk, 0x01, 10);
    ASSERT_EQ(f->submitUrb(&out.urb), 0);
    ASSERT_EQ(reapWait(*f), &out.urb);
    TestUrb in(kBulk, 0x81, 64);
    in.urb.flags = USBDEVFS_URB_SHORT_NOT_OK;
    ASSERT_EQ(f->submitUrb(&in.urb), 0);
    ASSERT_EQ(reapWait(*f), &in.urb);
    // With SHORT_NOT_OK the short read fails with -EREMOTEIO, yet actual_length still reports the
    // 10 bytes delivered.
    EXPECT_EQ(in.urb.status, -EREMOTEIO);
    EXPECT_EQ(in.urb.actual_length, 10);
}

using usbsim_core_discard = SimHostTest;

// Closing files while the worker completes their URBs, again and again:
// ASan and TSan watch the simulator's own bookkeeping here.
TEST_F(usbsim_core_discard, CloseRacingTheWorker)
{
    int devnum = 0;
    // The loop device is plugged and its first file closed at once; only devnum is kept so every
    // round opens a fresh file.
    openLoop("", &devnum).reset();
    for (int i = 0; i < 200; ++i) {
        auto f = open(1, devnum);
        TestUrb out(kBulk, 0x01, 32), in(kBulk, 0x81, 32);
        // Both URBs are left pending when f goes out of scope, so each close meets work the worker
        // may be completing.
        ASSERT_EQ(f->submitUrb(&in.urb), 0);
        ASSERT_EQ(f->submitUrb(&out.urb), 0);
        // One round in three discards the IN first, so close also meets a URB that is already
        // being cancelled.
        if (i % 3 == 0)
            f->discardUrb(&in.urb);
    }
    // After 200 closes the device must still serve a new file.
    auto f = open(1, devnum);
    TestUrb ctl(USBDEVFS_URB_TYPE_BULK, 0x01, 1);
    ASSERT_EQ(f->submitUrb(&ctl.urb), 0);
    EXPECT_EQ(reapWait(*f), &ctl.urb);
}


TEST_F(usbsim_core_discard, InFlightUrbIsReapedWithEnoent)
{
    auto f = openLoop();
    TestUrb in(kBulk, 0x81, 64);
    ASSERT_EQ(f->submitUrb(&in.urb), 0);
    // The discard succeeds, but the URB must still be reaped to get it back.
    EXPECT_EQ(f->discardUrb(&in.urb), 0);
    ASSERT_EQ(reapWait(*f), &in.urb);
    EXPECT_EQ(in.urb.status, -ENOENT);
    EXPECT_EQ(in.urb.actual_length, 0);
}

TEST_F(usbsim_core_discard, CompletedUrbIsNotDiscardedButStillReapable)
{
    auto f = openLoop();
    TestUrb out(kBulk, 0x01, 8);
    ASSERT_EQ(f->submitUrb(&out.urb), 0);
    ASSERT_TRUE(ready(*f, 2000));
    // Once an URB has completed it can no longer be discarded, yet it stays queued for reaping
    // with its real status.
    EXPECT_EQ(f->discardUrb(&out.urb), -EINVAL);
    usbdevfs_urb* got = nullptr;
    ASSERT_EQ(f->reapUrbNdelay(&got), 0);
    EXPECT_EQ(got, &out.urb);
    EXPECT_EQ(out.urb.status, 0);
}

// The worker must never write into a closed file's URBs: under ASan a
// write into the freed urbs or buffers below is reported.
TEST_F(usbsim_core_discard, CloseWithInFlightUrbsWritesNoCallerMemory)
{
    int devnum = 0;
    auto f = openLoop("", &devnum);
    std::vector<std::unique_ptr<TestUrb>> urbs;
    for (int i = 0; i < 4; ++i) {
        urbs.emplace_back(new TestUrb(kBulk, 0x81, 64));
        ASSERT_EQ(f->submitUrb(&urbs.back()->urb), 0);
    }
    // The file closes with four INs in flight, and the urbs and buffers are freed right after.
    f.reset();
    urbs.clear();
    auto g = open(1, devnum);
    // The existing comment names it: data for the closed file's INs. It must not be consumed on
    // their behalf.
    TestUrb out(kBulk, 0x01, 256, 0x11);  // data the dead INs would have taken
    ASSERT_EQ(g->submitUrb(&out.urb), 0);
    ASSERT_EQ(reapWait(*g), &out.urb);
    TestUrb in(kBulk, 0x81, 512);
    ASSERT_EQ(g->submitUrb(&in.urb), 0);
    ASSERT_EQ(reapWait(*g), &in.urb);
    // The new IN gets all 256 bytes, so none of them went to the closed file.
    EXPECT_EQ(in.urb.actual_length, 256);  // nothing went to the closed file
    // Five INs were submitted on 0x81 (four dead ones and this one), but only one was reaped.
    EXPECT_NE(cmd("stats id=a").find("submitted_81=5 reaped_81=1 "), std::string::npos);
}

#if defined(__SANITIZE_ADDRESS__)
// The reverse: a caller that frees its urb before reaping it is caught,
// because the results are written into the caller's urb at reap.
TEST_F(usbsim_core_discard, ReapIntoAFreedUrbIsReported)
{
    // Simulator threads are running, so the death test uses the threadsafe style, which re-runs
    // the test binary in the child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto f = openLoop();
            auto* u = new TestUrb(kBulk, 0x01, 8);
            if (f->submitUrb(&u->urb) == 0 && ready(*f, 2000)) {
                // The urb is freed after it completed but before it was reaped. The reap's write
                // into it is what ASan must report.
                delete u;
                usbdevfs_urb* got = nullptr;
                f->reapUrbNdelay(&got);
            }
        },
        "heap-use-after-free");
}
#endif

TEST_F(usbsim_core_discard, UnplugCompletesInFlightWithEshutdownThenEnodev)
{
    auto f = openLoop();
    TestUrb in(kBulk, 0x81, 64);
    ASSERT_EQ(f->submitUrb(&in.urb), 0);
    ASSERT_EQ(cmd("unplug id=a"), "ok");
    // Unplug completes the pending IN at once, so the file is ready without waiting.
    ASSERT_TRUE(ready(*f, 0));
    usbdevfs_urb* got = nullptr;
    ASSERT_EQ(f->reapUrbNdelay(&got), 0);
    // The URB that was in flight at unplug reports -ESHUTDOWN.
    EXPECT_EQ(in.urb.status, -ESHUTDOWN);
    // With the queue drained, reap reports -ENODEV. The file stays ready so a poller wakes and
    // sees that.
    EXPECT_EQ(f->reapUrbNdelay(&got), -ENODEV);
    EXPECT_TRUE(ready(*f, 0));
}

// One device-file call for the shared tables. It returns 0 or a negative errno.
struct CallCase {
    const char* name;
    int (*call)(UsbDeviceFile& f);
};

int callControl(UsbDeviceFile& f)
{
    unsigned char b[18];
    usbdevfs_ctrltransfer ct{0x80, 6, 0x100, 0, 18, 1000, b};
    return f.control(&ct);
}
int callSubmit(UsbDeviceFile& f)
{
    // The urb is static so it outlives the call. In the failure-injection suite the second submit
    // is accepted and the URB remains pending.
    static TestUrb u(USBDEVFS_URB_TYPE_BULK, 0x01, 8);
    return f.submitUrb(&u.urb);
}
int callDiscard(UsbDeviceFile& f)
{
    // A zeroed urb that was never submitted. In both suites that use this table the call is
    // expected to fail before any lookup.
    usbdevfs_urb u{};
    return f.discardUrb(&u);
}

// This table is shared by the unplug and read-only suites, so every call is checked against both
// kinds of failure.
const CallCase kCalls[] = {
    {"control", callControl},
    {"submit", callSubmit},
    {"discard", callDiscard},
    {"claim", [](UsbDeviceFile& f) { return f.claimInterface(0); }},
    {"release", [](UsbDeviceFile& f) { return f.releaseInterface(0); }},
    {"setInterface", [](UsbDeviceFile& f) { return f.setInterface(0, 0); }},
    {"setConfiguration", [](UsbDeviceFile& f) { return f.setConfiguration(1); }},
    {"reset", [](UsbDeviceFile& f) { return f.reset(); }},
    {"resetEndpoint", [](UsbDeviceFile& f) { return f.resetEndpoint(0x81); }},
    {"clearHalt", [](UsbDeviceFile& f) { return f.clearHalt(0x81); }},
    {"platformReset", [](UsbDeviceFile& f) { return f.platformReset(); }},
    {"reap", [](UsbDeviceFile& f) {
         usbdevfs_urb* u;
         return f.reapUrbNdelay(&u);
     }},
};

class usbsim_core_gone : public SimHostTest, public ::testing::WithParamInterface<CallCase> {};

TEST_P(usbsim_core_gone, EveryCallAfterUnplugIsEnodev)
{
    auto f = openLoop();
    ASSERT_EQ(cmd("unplug id=a"), "ok");
    EXPECT_EQ(GetParam().call(*f), -ENODEV);
    // After unplug, mapBuffer gives no mapping either.
    EXPECT_EQ(f->mapBuffer(4096), nullptr);
}

INSTANTIATE_TEST_SUITE_P(usbsim_core, usbsim_core_gone, ::testing::ValuesIn(kCalls),
                         [](const auto& i) { return std::string(i.param.name); });

using usbsim_core_access = SimHostTest;
class usbsim_core_readonly : public SimHostTest, public ::testing::WithParamInterface<CallCase> {};

TEST_P(usbsim_core_readonly, EveryCallOnReadOnlyOpenIsEperm)
{
    int n = plug("id=a model=loop bus=1 devpath=2");
    // A read-only open makes every call in the table fail with -EPERM, reap included.
    auto f = open(1, n, O_RDONLY);
    EXPECT_EQ(GetParam().call(*f), -EPERM);
}

INSTANTIATE_TEST_SUITE_P(usbsim_core, usbsim_core_readonly, ::testing::ValuesIn(kCalls),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(usbsim_core_access, ClaimHeldByAnotherFileIsBusy)
{
    int n = 0;
    auto a = openLoop("", &n);
    auto b = open(1, n);
    ASSERT_EQ(a->claimInterface(0), 0);
    EXPECT_EQ(b->claimInterface(0), -EBUSY);
    TestUrb u(kBulk, 0x01, 8);
    // A submit claims the interface implicitly, so it is refused just as an explicit claim is.
    EXPECT_EQ(b->submitUrb(&u.urb), -EBUSY);  // a submit claims too
    // b never held interface 0, so its release gets -EINVAL rather than -EBUSY.
    EXPECT_EQ(b->releaseInterface(0), -EINVAL);
    // The device has no interface 7, so the claim fails with -ENOENT.
    EXPECT_EQ(a->claimInterface(7), -ENOENT);
}

TEST_F(usbsim_core_access, SetConfigurationWhileClaimedIsBusy)
{
    int n = 0;
    auto a = openLoop("", &n);
    auto b = open(1, n);
    ASSERT_EQ(a->claimInterface(0), 0);
    // While another file holds a claim, a configuration change is refused. After the release it
    // goes through.
    EXPECT_EQ(b->setConfiguration(0), -EBUSY);
    ASSERT_EQ(a->releaseInterface(0), 0);
    EXPECT_EQ(b->setConfiguration(0), 0);
    // Only configurations 0 and 1 are accepted; 9 is -EINVAL.
    EXPECT_EQ(b->setConfiguration(9), -EINVAL);
    EXPECT_EQ(b->setConfiguration(1), 0);
}

TEST_F(usbsim_core_access, ResetDropsClaimsAndKillsUrbs)
{
    int n = 0;
    auto a = openLoop("", &n);
    auto b = open(1, n);
    TestUrb in(kBulk, 0x81, 64);
    ASSERT_EQ(a->submitUrb(&in.urb), 0);
    // Reset drops a's claims, so b can claim interface 0, and kills a's pending IN.
    ASSERT_EQ(a->reset(), 0);
    EXPECT_EQ(b->claimInterface(0), 0);
    TestUrb out(kBulk, 0x01, 8);
    ASSERT_EQ(b->submitUrb(&out.urb), 0);
    ASSERT_EQ(reapWait(*b), &out.urb);
    usbdevfs_urb* got = nullptr;
    // The killed URB is never queued for reaping, so a gets -EAGAIN and is not ready.
    EXPECT_EQ(a->reapUrbNdelay(&got), -EAGAIN);
    EXPECT_FALSE(ready(*a, 50));
    EXPECT_NE(cmd("stats id=a").find(" resets=1 "), std::string::npos);
}

struct PlatformResetCase {
    const char* option;
    int result;
    const char* counter;
};
class usbsim_core_platformreset : public SimHostTest,
                                  public ::testing::WithParamInterface<PlatformResetCase> {};

TEST_P(usbsim_core_platformreset, ModeDecidesTheAnswer)
{
    auto f = openLoop(GetParam().option);
    ASSERT_EQ(f->claimInterface(0), 0);
    // The default mode acts like platformreset=reset: it returns 0 and counts the reset. enotty
    // mode returns -ENOTTY and counts nothing.
    EXPECT_EQ(f->platformReset(), GetParam().result);
    EXPECT_NE(cmd("stats id=a").find(GetParam().counter), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    usbsim_core, usbsim_core_platformreset,
    ::testing::Values(PlatformResetCase{"", 0, "platform_resets=1"},
                      PlatformResetCase{"platformreset=reset", 0, "platform_resets=1"},
                      PlatformResetCase{"platformreset=enotty", -ENOTTY, "platform_resets=0"}),
    [](const auto& i) { return "mode_" + testName(i.param.option); });

struct FailCase {
    const char* op;
    int (*call)(UsbDeviceFile& f);
};
class usbsim_core_fail : public SimHostTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(usbsim_core_fail, InjectedFailureComesOnceThenTheCallWorks)
{
    int n = 0;
    auto f = openLoop("", &n);
    // errno=5 is EIO. The injected failure is used up by the first matching call, and the second
    // call succeeds.
    ASSERT_EQ(cmd(std::string("fail id=a errno=5 op=") + GetParam().op), "ok");
    EXPECT_EQ(GetParam().call(*f), -EIO);
    EXPECT_EQ(GetParam().call(*f), 0);
}

INSTANTIATE_TEST_SUITE_P(
    usbsim_core, usbsim_core_fail,
    ::testing::Values(FailCase{"reset", [](UsbDeviceFile& f) { return f.reset(); }},
                      FailCase{"platformreset", [](UsbDeviceFile& f) { return f.platformReset(); }},
                      FailCase{"setconfig", [](UsbDeviceFile& f) { return f.setConfiguration(1); }},
                      FailCase{"claim", [](UsbDeviceFile& f) { return f.claimInterface(0); }},
                      FailCase{"submit", callSubmit}),
    [](const auto& i) { return std::string(i.param.op); });

TEST_F(usbsim_core_access, InjectedOpenFailure)
{
    int n = plug("id=a model=loop bus=1 devpath=2");
    ASSERT_EQ(host_->makeNode(1, n, 189, 0), 0);
    // The open failure fires once with errno 13 (EACCES), and the next open succeeds.
    ASSERT_EQ(cmd("fail id=a op=open errno=13"), "ok");
    std::unique_ptr<UsbDeviceFile> f;
    EXPECT_EQ(host_->open(1, n, O_RDWR, &f), -EACCES);
    EXPECT_EQ(host_->open(1, n, O_RDWR, &f), 0);
    // n + 1 has no node, because makeNode was called only for n.
    EXPECT_EQ(host_->open(1, n + 1, O_RDWR, &f), -ENOENT);  // no node
}

using usbsim_core_control = SimHostTest;

struct DescCase {
    const char* what;
    unsigned short wValue;
    unsigned short wLength;
    int result;
};
class usbsim_core_getdesc : public SimHostTest, public ::testing::WithParamInterface<DescCase> {};

TEST_P(usbsim_core_getdesc, AnsweredFromTheDescriptors)
{
    auto f = openLoop("serial=S1");
    const DescCase& c = GetParam();
    // The buffer has at least one byte, so data() is valid even when wLength is 0.
    std::vector<unsigned char> b(c.wLength ? c.wLength : 1);
    usbdevfs_ctrltransfer ct{0x80, 6, c.wValue, 0x0409, c.wLength, 1000, b.data()};
    ASSERT_EQ(f->control(&ct), c.result) << c.what;
    std::string blob = readFile("/sys/devices/simhcd/usb1/1-1.3/descriptors");
    // In the sysfs blob the device descriptor starts at offset 0 and the configuration at offset
    // 18, right after the 18-byte device descriptor.
    if (c.result > 0 && (c.wValue == 0x100 || c.wValue == 0x200)) {
        EXPECT_EQ(std::memcmp(b.data(), blob.data() + (c.wValue == 0x200 ? 18 : 0),
                              static_cast<size_t>(c.result)),
                  0);
    }
    if (c.wValue == 0x302) {
        // After the 2-byte header the product string starts with "Loo" in UTF-16, low byte first.
        EXPECT_EQ(std::string(b.begin() + 2, b.begin() + 8), std::string("L\0o\0o\0", 6));
    }
}

// The serial S1 gives 2 + 2 × 2 = 6 bytes, and the 4-byte language list is a header plus one
// 2-byte language ID. Only configuration 0 exists, and a wLength above 4096 is refused before any
// transfer.
INSTANTIATE_TEST_SUITE_P(usbsim_core, usbsim_core_getdesc,
                         ::testing::Values(DescCase{"device", 0x100, 64, 18},
                                           DescCase{"device, 8 bytes", 0x100, 8, 8},
                                           DescCase{"configuration head", 0x200, 9, 9},
                                           DescCase{"configuration whole", 0x200, 4096, 39},
                                           DescCase{"configuration 1 missing", 0x201, 9, -EPIPE},
                                           DescCase{"languages", 0x300, 255, 4},
                                           DescCase{"product", 0x302, 255, 18},
                                           DescCase{"serial", 0x303, 255, 6},
                                           DescCase{"no string 4", 0x304, 255, -EPIPE},
                                           DescCase{"wLength 4097", 0x100, 4097, -EINVAL}),
                         [](const auto& i) { return testName(i.param.what); });

TEST_F(usbsim_core_control, LoopVendorRequestNamesTheModel)
{
    auto f = openLoop();
    char b[16] = {};
    usbdevfs_ctrltransfer ct{0xC0, 1, 0, 0, 16, 1000, b};
    // Vendor request 1 (type 0xC0, device to host) answers with 8 bytes. The stats line counts it
    // as vendor, not standard or class.
    ASSERT_EQ(f->control(&ct), 8);
    EXPECT_EQ(std::string(b, 8), std::string("SIMLOOP\0", 8));
    EXPECT_NE(cmd("stats id=a").find("ctl_standard=0 ctl_class=0 ctl_vendor=1"), std::string::npos);
}

TEST_F(usbsim_core_control, TimeoutWaitsThenFails)
{
    auto f = openLoop();
    // req=0xC001 matches the request built below, with type 0xC0 and request 1.
    ASSERT_EQ(cmd("ctltimeout id=a req=0xC001"), "ok");
    char b[8];
    usbdevfs_ctrltransfer ct{0xC0, 1, 0, 0, 8, 200, b};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(f->control(&ct), -ETIMEDOUT);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    // The request fails only after its 200 ms timeout has run. 190 allows for timer slack.
    EXPECT_GE(ms.count(), 190);
    ct.bRequestType = 0x80;  // other requests are answered
    ct.bRequest = 6;
    ct.wValue = 0x100;
    // wLength is still 8, so the device descriptor is cut to 8 bytes.
    EXPECT_EQ(f->control(&ct), 8);
}

TEST_F(usbsim_core_control, StallOfEndpointZeroFailsTheRequest)
{
    auto f = openLoop();
    // count=1 stalls one request only, so the same request succeeds the second time.
    ASSERT_EQ(cmd("stall id=a ep=0 count=1"), "ok");
    char b[8];
    usbdevfs_ctrltransfer ct{0xC0, 1, 0, 0, 8, 1000, b};
    EXPECT_EQ(f->control(&ct), -EPIPE);
    EXPECT_EQ(f->control(&ct), 8);
}

TEST_F(usbsim_core_control, StandardRequestsChangeTheDeviceState)
{
    auto f = openLoop("video=1");
    unsigned char b[2];
    usbdevfs_ctrltransfer halt{0x02, 3, 0, 0x81, 0, 1000, nullptr};  // SET_FEATURE(halt)
    ASSERT_EQ(f->control(&halt), 0);
    // GET_STATUS on endpoint 0x81 returns 2 bytes. Bit 0 of the first byte is the halt set just
    // before.
    usbdevfs_ctrltransfer st{0x82, 0, 0, 0x81, 2, 1000, b};
    ASSERT_EQ(f->control(&st), 2);
    EXPECT_EQ(b[0], 1);
    usbdevfs_ctrltransfer clear{0x02, 1, 0, 0x81, 0, 1000, nullptr};
    ASSERT_EQ(f->control(&clear), 0);
    ASSERT_EQ(f->control(&st), 2);
    EXPECT_EQ(b[0], 0);
    // Choosing the alternate setting through a standard request has the same effect as
    // setInterface: iso endpoint 0x82 becomes available.
    usbdevfs_ctrltransfer alt{0x01, 11, 1, 1, 0, 1000, nullptr};  // SET_INTERFACE 1/1
    ASSERT_EQ(f->control(&alt), 0);
    IsoUrb iso(1, 8, 8);
    EXPECT_EQ(f->submitUrb(iso.urb), 0);
    // GET_CONFIGURATION returns one byte, the active configuration: 1.
    usbdevfs_ctrltransfer getcfg{0x80, 8, 0, 0, 1, 1000, b};
    ASSERT_EQ(f->control(&getcfg), 1);
    EXPECT_EQ(b[0], 1);
}

using usbsim_core_ready = SimHostTest;

// Here EPOLLOUT means completions are waiting to be reaped. It is level-triggered: reported while
// the FIFO holds entries and cleared once it is empty.
TEST_F(usbsim_core_ready, LevelTriggeredEpolloutFollowsTheFifo)
{
    auto f = openLoop();
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ASSERT_EQ(::epoll_ctl(ep, EPOLL_CTL_ADD, f->pollFd(), &ev), 0);
    epoll_event got;
    // Nothing has been submitted yet, so the file is not ready.
    EXPECT_EQ(::epoll_wait(ep, &got, 1, 0), 0);
    TestUrb a(kBulk, 0x01, 8), b(kBulk, 0x01, 8);
    ASSERT_EQ(f->submitUrb(&a.urb), 0);
    ASSERT_EQ(f->submitUrb(&b.urb), 0);
    ASSERT_EQ(::epoll_wait(ep, &got, 1, 2000), 1);
    EXPECT_TRUE(got.events & EPOLLOUT);
    while (::epoll_wait(ep, &got, 1, 2000) == 1) {  // stays ready while entries wait
        usbdevfs_urb* u = nullptr;
        ASSERT_EQ(f->reapUrbNdelay(&u), 0);
        // The loop ends when b, the last URB submitted, has been reaped, which leaves the FIFO
        // empty.
        if (u == &b.urb)
            break;
    }
    EXPECT_EQ(::epoll_wait(ep, &got, 1, 0), 0);
    ASSERT_EQ(cmd("unplug id=a"), "ok");
    // After unplug the file stays ready on every wait, because reap now reports -ENODEV.
    EXPECT_EQ(::epoll_wait(ep, &got, 1, 0), 1);
    EXPECT_EQ(::epoll_wait(ep, &got, 1, 0), 1);
    ::close(ep);
}

// The bus worker looks out for new URBs a short while after a round, then
// sleeps until it is kicked. A submission at any point of that cycle, from
// one thread or from two at once, must reach the device: a kick lost
// between the worker's last look and its sleep would leave the URB
// waiting forever (reapWait gives up after 2 s).
struct WakeCase {
    const char* name;
    int pauseUs;  // before each submission
    int threads;  // each with its own loop device on the same bus
};

class usbsim_core_wake : public SimHostTest, public ::testing::WithParamInterface<WakeCase> {};

// Each thread drives its own loop device on bus 1 for 40 rounds. An OUT of 64 bytes holding the
// round number must come back whole on the IN. A thread returns at its first failure, which leaves
// its done count short of 40.
TEST_P(usbsim_core_wake, EverySubmissionReachesTheDevice)
{
    const WakeCase c = GetParam();
    std::vector<std::unique_ptr<UsbDeviceFile>> files;
    for (int t = 0; t < c.threads; ++t) {
        const int n = plug("id=d" + std::to_string(t) + " model=loop bus=1 devpath=1." +
                           std::to_string(t + 1));
        files.push_back(open(1, n));
        ASSERT_TRUE(files.back());
    }
    // A separate count per thread, so no thread writes another's slot.
    std::vector<int> done(size_t(c.threads), 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < c.threads; ++t) {
        workers.emplace_back([&, t] {
            UsbDeviceFile& f = *files[size_t(t)];
            for (int i = 0; i < 40; ++i) {
                std::this_thread::sleep_for(std::chrono::microseconds(c.pauseUs));
                TestUrb out(kBulk, 0x01, 64, static_cast<unsigned char>(i));
                if (f.submitUrb(&out.urb) != 0 || reapWait(f) != &out.urb)
                    return;
                std::this_thread::sleep_for(std::chrono::microseconds(c.pauseUs));
                TestUrb in(kBulk, 0x81, 64);
                if (f.submitUrb(&in.urb) != 0 || reapWait(f) != &in.urb ||
                    in.urb.actual_length != 64 || in.buf[63] != static_cast<unsigned char>(i))
                    return;
                ++done[size_t(t)];
            }
        });
    }
    for (auto& w : workers)
        w.join();
    for (int t = 0; t < c.threads; ++t)
        EXPECT_EQ(done[size_t(t)], 40) << "device " << t;
}

// The pauses are 0 µs, 20 µs, 60 µs and 2000 µs. They place each submission back to back, within
// or around the worker's look-out, or after it has gone to sleep.
INSTANTIATE_TEST_SUITE_P(Cycle, usbsim_core_wake,
                         ::testing::Values(WakeCase{"back_to_back", 0, 1},
                                           WakeCase{"within_the_look_out", 20, 1},
                                           WakeCase{"worker_asleep", 2000, 1},
                                           WakeCase{"two_back_to_back", 0, 2},
                                           WakeCase{"two_around_the_look_out", 60, 2},
                                           WakeCase{"two_worker_asleep", 2000, 2}),
                         [](const ::testing::TestParamInfo<WakeCase>& i) { return i.param.name; });

}  // namespace
