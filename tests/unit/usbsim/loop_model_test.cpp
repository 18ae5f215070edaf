/*
 * Checks the simulator's loopback model as openLoop plugs it. OUT endpoint 0x01 fills a FIFO that
 * IN endpoint 0x81 drains, vendor control requests read byte counters and switch modes, interrupt
 * IN 0x83 gives numbered reports paced by period=, and the nak command holds an endpoint. Short
 * ready timeouts tell a held URB from a finished one. The last test keeps a mapBuffer mapping past
 * the file's close.
 */
#include <sys/mman.h>
#include <cstring>
#include "sim_fixture.h"

namespace {

using usbsim_core_loop = SimHostTest;

int vendor(UsbDeviceFile& f, uint8_t type, uint8_t req, uint16_t value, void* data, uint16_t len)
{
    usbdevfs_ctrltransfer ct{type, req, value, 0, len, 1000, data};
    return f.control(&ct);
}

TEST_F(usbsim_core_loop, CountersFollowTheData)
{
    auto f = openLoop();
    TestUrb out(USBDEVFS_URB_TYPE_BULK, 0x01, 300);
    ASSERT_EQ(f->submitUrb(&out.urb), 0);
    ASSERT_EQ(reapWait(*f), &out.urb);
    TestUrb in(USBDEVFS_URB_TYPE_BULK, 0x81, 100);
    ASSERT_EQ(f->submitUrb(&in.urb), 0);
    ASSERT_EQ(reapWait(*f), &in.urb);
    unsigned char c[16];
    // Vendor IN request 3 returns 16 bytes, and only the low 16 bits of each count are compared.
    ASSERT_EQ(vendor(*f, 0xC0, 3, 0, c, 16), 16);
    EXPECT_EQ(c[0] | c[1] << 8, 300);      // bytes taken on OUT
    EXPECT_EQ(c[8] | c[9] << 8, 100);      // bytes given on IN
    EXPECT_EQ(vendor(*f, 0x40, 2, 7, nullptr, 0), -EPIPE);  // no such mode
    EXPECT_EQ(vendor(*f, 0xC0, 9, 0, c, 16), -EPIPE);
}

TEST_F(usbsim_core_loop, FullFifoHoldsOutUntilInDrainsIt)
{
    // With 64 bytes of FIFO, a's 48 bytes fit but b's would make 96, so b waits. The IN URB takes
    // a's 48 bytes, after which b fits, and the two may complete in either order.
    auto f = openLoop("fifo=64");
    TestUrb a(USBDEVFS_URB_TYPE_BULK, 0x01, 48), b(USBDEVFS_URB_TYPE_BULK, 0x01, 48);
    ASSERT_EQ(f->submitUrb(&a.urb), 0);
    ASSERT_EQ(f->submitUrb(&b.urb), 0);
    ASSERT_EQ(reapWait(*f), &a.urb);
    EXPECT_FALSE(ready(*f, 50));  // b waits for room
    TestUrb in(USBDEVFS_URB_TYPE_BULK, 0x81, 64);
    ASSERT_EQ(f->submitUrb(&in.urb), 0);
    usbdevfs_urb* first = reapWait(*f);
    usbdevfs_urb* second = reapWait(*f);
    EXPECT_TRUE((first == &in.urb && second == &b.urb) || (first == &b.urb && second == &in.urb));
    EXPECT_EQ(in.urb.actual_length, 48);
}

TEST_F(usbsim_core_loop, SinkSwallowsAndNeverAnswers)
{
    auto f = openLoop();
    // After vendor request 2 with value 2, OUT data is taken and dropped, and an IN URB stays
    // pending.
    ASSERT_EQ(vendor(*f, 0x40, 2, 2, nullptr, 0), 0);
    TestUrb out(USBDEVFS_URB_TYPE_BULK, 0x01, 2000);
    ASSERT_EQ(f->submitUrb(&out.urb), 0);
    ASSERT_EQ(reapWait(*f), &out.urb);
    TestUrb in(USBDEVFS_URB_TYPE_BULK, 0x81, 64);
    ASSERT_EQ(f->submitUrb(&in.urb), 0);
    EXPECT_FALSE(ready(*f, 50));
}

TEST_F(usbsim_core_loop, InterruptInCountsItsReports)
{
    auto f = openLoop("period=2");
    for (int i = 0; i < 2; ++i) {
        TestUrb u(USBDEVFS_URB_TYPE_INTERRUPT, 0x83, 8);
        ASSERT_EQ(f->submitUrb(&u.urb), 0);
        ASSERT_EQ(reapWait(*f), &u.urb);
        EXPECT_EQ(u.urb.actual_length, 8);
        EXPECT_EQ(u.buf[0], i);
    }
}

TEST_F(usbsim_core_loop, InterruptPeriodPacesReportsAndZeroNever)
{
    struct Case {
        const char* opts;
        bool secondSoon;
    };
    // period=255 keeps the second report from arriving within 50 ms, while period=0 lets it come
    // within 2 s.
    for (const Case& c : {Case{"period=255", false}, Case{"period=0", true}}) {
        auto f = openLoop(c.opts);
        TestUrb first(USBDEVFS_URB_TYPE_INTERRUPT, 0x83, 8);
        ASSERT_EQ(f->submitUrb(&first.urb), 0);
        ASSERT_EQ(reapWait(*f), &first.urb);
        TestUrb second(USBDEVFS_URB_TYPE_INTERRUPT, 0x83, 8);
        ASSERT_EQ(f->submitUrb(&second.urb), 0);
        EXPECT_EQ(ready(*f, c.secondSoon ? 2000 : 50), c.secondSoon) << c.opts;
        f.reset();
        // Closing the file and unplugging device a lets the next pass plug it again.
        ASSERT_EQ(cmd("unplug id=a"), "ok");
    }
}

TEST_F(usbsim_core_loop, NakHoldsTheEndpointForItsTime)
{
    auto f = openLoop();
    ASSERT_EQ(cmd("nak id=a ep=0x01 ms=100"), "ok");
    TestUrb out(USBDEVFS_URB_TYPE_BULK, 0x01, 8);
    ASSERT_EQ(f->submitUrb(&out.urb), 0);
    EXPECT_FALSE(ready(*f, 30));
    EXPECT_EQ(reapWait(*f, 2000), &out.urb);
}

TEST_F(usbsim_core_loop, MappingsOutliveTheFile)
{
    auto f = openLoop();
    auto* p = static_cast<unsigned char*>(f->mapBuffer(8192));
    ASSERT_NE(p, nullptr);
    f.reset();
    p[8191] = 1;  // still mapped, as after close() on the box
    EXPECT_EQ(::munmap(p, 8192), 0);
}

}  // namespace
