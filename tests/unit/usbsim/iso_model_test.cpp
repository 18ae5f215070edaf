/*
 * Checks the simulator's isochronous source on IN endpoint 0x83, which openSource reaches by
 * selecting alternate setting 1 of interface 1. IsoIn lays out a URB together with its packet
 * descriptors; each test submits one, waits with reapWait and checks per-packet lengths, byte
 * positions and statuses. The model's length pattern carries over from one URB to the next,
 * pattern= replaces it, and the isostatus command injects packet errors. A table of malformed
 * isostatus lines must each get an err reply.
 */
#include <cstring>
#include "sim_fixture.h"

namespace {

constexpr unsigned kPacket = 192;

// An isochronous IN URB on 0x83 with n packets of kPacket bytes.
struct IsoIn {
    // usbdevfs_urb ends in an array of packet descriptors, so the URB and its n descriptors share
    // one allocation.
    std::vector<unsigned char> mem;
    // The buffer is filled with 0xEE so that bytes the device leaves alone stay recognisable.
    std::vector<unsigned char> buf;
    usbdevfs_urb* urb;
    explicit IsoIn(int n)
        : mem(sizeof(usbdevfs_urb) + sizeof(usbdevfs_iso_packet_desc) * n), buf(n * kPacket, 0xEE)
    {
        urb = reinterpret_cast<usbdevfs_urb*>(mem.data());
        urb->type = USBDEVFS_URB_TYPE_ISO;
        urb->endpoint = 0x83;
        urb->flags = USBDEVFS_URB_ISO_ASAP;
        urb->number_of_packets = n;
        urb->buffer = buf.data();
        urb->buffer_length = static_cast<int>(buf.size());
        for (int i = 0; i < n; ++i)
            urb->iso_frame_desc[i].length = kPacket;
    }
};

class usbsim_models_iso : public SimHostTest {
protected:
    std::unique_ptr<UsbDeviceFile> openSource(const std::string& extra = "")
    {
        int n = plug("id=s model=iso bus=1 devpath=1.5 " + extra);
        auto f = open(1, n);
        if (f) {
            EXPECT_EQ(f->setInterface(1, 1), 0);
        }
        return f;
    }
};

TEST_F(usbsim_models_iso, ActualLengthsFollowThePatternAtFullLengthPositions)
{
    auto f = openSource();
    IsoIn u(3);
    ASSERT_EQ(f->submitUrb(u.urb), 0);
    EXPECT_EQ(u.urb->iso_frame_desc[0].actual_length, 0u);  // written only at reap
    ASSERT_EQ(reapWait(*f), u.urb);
    EXPECT_EQ(u.urb->status, 0);
    EXPECT_EQ(u.urb->iso_frame_desc[0].actual_length, 10u);
    EXPECT_EQ(u.urb->iso_frame_desc[1].actual_length, 0u);
    EXPECT_EQ(u.urb->iso_frame_desc[2].actual_length, 7u);
    EXPECT_EQ(u.urb->actual_length, 17);
    // Packet k's bytes start at k full packet lengths, not after the bytes
    // of the packets before it.
    for (unsigned i = 0; i < 10; ++i)
        EXPECT_EQ(u.buf[i], static_cast<unsigned char>(0 + i));
    for (unsigned i = 0; i < 7; ++i)
        EXPECT_EQ(u.buf[2 * kPacket + i], static_cast<unsigned char>(2 + i));
    // Offset 10, where packet 2's bytes would sit if packets were packed together, does not hold
    // them.
    EXPECT_NE(std::memcmp(&u.buf[10], &u.buf[2 * kPacket], 7), 0);
    // The pattern goes on with the next URB.
    IsoIn v(2);
    ASSERT_EQ(f->submitUrb(v.urb), 0);
    ASSERT_EQ(reapWait(*f), v.urb);
    // The cycle 10, 0, 7 was used up by u, so v's two packets start it again.
    EXPECT_EQ(v.urb->iso_frame_desc[0].actual_length, 10u);
    EXPECT_EQ(v.urb->iso_frame_desc[1].actual_length, 0u);
}

TEST_F(usbsim_models_iso, PatternOptionAndShortPackets)
{
    // With pattern 192, 1 the third packet would get 192, but its descriptor allows only 100, so
    // it gets 100. buffer_length shrinks to 2*192+100 = 484 to match.
    auto f = openSource("pattern=192,1");
    IsoIn u(3);
    u.urb->iso_frame_desc[2].length = 100;  // room for less than the pattern says
    u.urb->buffer_length = 2 * kPacket + 100;
    ASSERT_EQ(f->submitUrb(u.urb), 0);
    ASSERT_EQ(reapWait(*f), u.urb);
    EXPECT_EQ(u.urb->iso_frame_desc[0].actual_length, 192u);
    EXPECT_EQ(u.urb->iso_frame_desc[1].actual_length, 1u);
    EXPECT_EQ(u.urb->iso_frame_desc[2].actual_length, 100u);
}

TEST_F(usbsim_models_iso, InjectedPacketStatusAppears)
{
    auto f = openSource();
    // The next two packets on 0x83 get -EXDEV (-18 in the command). The injection is then used up,
    // so the third packet and the next URB's packet come back with status 0.
    ASSERT_EQ(cmd("isostatus id=s ep=0x83 status=-18 count=2"), "ok");
    IsoIn u(3);
    ASSERT_EQ(f->submitUrb(u.urb), 0);
    ASSERT_EQ(reapWait(*f), u.urb);
    EXPECT_EQ(static_cast<int>(u.urb->iso_frame_desc[0].status), -EXDEV);
    EXPECT_EQ(static_cast<int>(u.urb->iso_frame_desc[1].status), -EXDEV);
    EXPECT_EQ(u.urb->iso_frame_desc[2].status, 0u);
    EXPECT_EQ(u.urb->error_count, 2);
    IsoIn v(1);
    ASSERT_EQ(f->submitUrb(v.urb), 0);
    ASSERT_EQ(reapWait(*f), v.urb);
    EXPECT_EQ(v.urb->iso_frame_desc[0].status, 0u);
}

struct BadCommand {
    const char* what;
    const char* line;
};

void PrintTo(const BadCommand& c, std::ostream* os) { *os << c.line; }

class usbsim_models_iso_refused : public usbsim_models_iso,
                                  public ::testing::WithParamInterface<BadCommand> {};

TEST_P(usbsim_models_iso_refused, IsoStatusGetsAnError)
{
    // The loop device with id l gives the wrong-model case a device to name; every reply must
    // start with err.
    plug("id=s model=iso bus=1 devpath=1.5");
    plug("id=l model=loop bus=1 devpath=1.6 video=1");
    std::string r = cmd(GetParam().line);
    EXPECT_EQ(r.compare(0, 4, "err "), 0) << r;
}

INSTANTIATE_TEST_SUITE_P(
    usbsim_models, usbsim_models_iso_refused,
    ::testing::Values(BadCommand{"wrong model", "isostatus id=l ep=0x82 status=-18"},
                      BadCommand{"wrong endpoint", "isostatus id=s ep=0x81 status=-18"},
                      BadCommand{"positive status", "isostatus id=s ep=0x83 status=5"},
                      BadCommand{"status not a number", "isostatus id=s ep=0x83 status=x"},
                      BadCommand{"status missing", "isostatus id=s ep=0x83"},
                      BadCommand{"unknown device", "isostatus id=q ep=0x83 status=-18"},
                      BadCommand{"unknown word", "isostatus id=s ep=0x83 status=-18 when=now"}),
    [](const ::testing::TestParamInfo<BadCommand>& i) { return testName(i.param.what); });

}  // namespace
