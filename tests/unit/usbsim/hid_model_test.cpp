/*
 * Checks the simulator's HID keyboard model through the usbdevfs calls of SimHostTest: a device is
 * plugged from a command line, its node is opened, then it is driven with interrupt URBs on 0x81
 * and with control requests. One test keeps a single interrupt URB in flight and counts reports
 * over 3.5 s; another follows the HID descriptor to the report descriptor's length. A table checks
 * which class requests are answered or stalled, and the last test reads back the idle rate and
 * protocol.
 */
#include <chrono>
#include "sim_fixture.h"

namespace {

class usbsim_models_hid : public SimHostTest {
protected:
    std::unique_ptr<UsbDeviceFile> openKeyboard(const std::string& extra = "")
    {
        int n = plug("id=k model=hid bus=1 devpath=1.4 " + extra);
        return open(1, n);
    }
    static int ctl(UsbDeviceFile& f, uint8_t type, uint8_t req, uint16_t value, uint16_t index,
                   void* data, uint16_t len)
    {
        // The fields, in order, are request type, request, value, index, length, a 1000 ms timeout
        // and data.
        usbdevfs_ctrltransfer ct{type, req, value, index, len, 1000, data};
        return f.control(&ct);
    }
};

TEST_F(usbsim_models_hid, ReportsArriveAtThePeriod)
{
    auto f = openKeyboard();
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(3500);
    int reports = 0;
    std::vector<unsigned char> last;
    TestUrb u(USBDEVFS_URB_TYPE_INTERRUPT, 0x81, 8);
    ASSERT_EQ(f->submitUrb(&u.urb), 0);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !ready(*f, static_cast<int>(left.count())))
            break;
        usbdevfs_urb* got = nullptr;
        ASSERT_EQ(f->reapUrbNdelay(&got), 0);
        ASSERT_EQ(got, &u.urb);
        EXPECT_EQ(u.urb.status, 0);
        EXPECT_EQ(u.urb.actual_length, 8);
        // A key goes down, then everything is released.
        EXPECT_EQ(u.buf[2] != 0, reports % 2 == 0) << reports;
        ++reports;
        ASSERT_EQ(f->submitUrb(&u.urb), 0);
    }
    EXPECT_GE(reports, 2);
    EXPECT_LE(reports, 4);
}

TEST_F(usbsim_models_hid, ReportDescriptorIsTheOneTheHidDescriptorAnnounces)
{
    auto f = openKeyboard();
    std::vector<unsigned char> cfg(512);
    int n = ctl(*f, 0x80, 6, 0x0200, 0, cfg.data(), 512);
    ASSERT_GT(n, 18);
    // The HID descriptor follows the interface descriptor.
    ASSERT_EQ(cfg[9 + 9 + 1], 0x21);
    int announced = cfg[9 + 9 + 7] | cfg[9 + 9 + 8] << 8;
    ASSERT_EQ(cfg[9 + 9 + 6], 0x22);
    std::vector<unsigned char> rd(256);
    // Request type 0x81 is an IN request to the interface, and value 0x2200 asks for report
    // descriptor 0. The device must return exactly the announced number of bytes.
    ASSERT_EQ(ctl(*f, 0x81, 6, 0x2200, 0, rd.data(), 256), announced);
    EXPECT_EQ(rd[0], 0x05);  // usage page: generic desktop
    EXPECT_EQ(rd[3], 0x06);  // usage: keyboard
    EXPECT_EQ(rd[announced - 1], 0xC0);  // end collection
    // A short request gets the start of it.
    EXPECT_EQ(ctl(*f, 0x81, 6, 0x2200, 0, rd.data(), 9), 9);
}

struct HidRequest {
    const char* what;
    uint8_t type, req;
    uint16_t value, len;
    int result;
};

void PrintTo(const HidRequest& r, std::ostream* os) { *os << r.what; }

class usbsim_models_hid_requests : public usbsim_models_hid,
                                   public ::testing::WithParamInterface<HidRequest> {};

TEST_P(usbsim_models_hid_requests, ClassRequestIsAnswered)
{
    const HidRequest& r = GetParam();
    auto f = openKeyboard();
    unsigned char buf[16] = {};
    EXPECT_EQ(ctl(*f, r.type, r.req, r.value, 0, r.len ? buf : nullptr, r.len), r.result);
}

// Type 0x21 is a class request from host to interface and 0xA1 one from interface to host. In a
// report request the value's high byte is the report type, so 0x0100 is input, 0x0300 feature and
// 0x0200 output.
INSTANTIATE_TEST_SUITE_P(
    usbsim_models, usbsim_models_hid_requests,
    ::testing::Values(HidRequest{"set idle", 0x21, 0x0A, 0, 0, 0},
                      HidRequest{"set idle with a rate", 0x21, 0x0A, 0x7D00, 0, 0},
                      HidRequest{"set boot protocol", 0x21, 0x0B, 0, 0, 0},
                      HidRequest{"set unknown protocol", 0x21, 0x0B, 5, 0, -EPIPE},
                      HidRequest{"get input report", 0xA1, 0x01, 0x0100, 8, 8},
                      HidRequest{"get feature report", 0xA1, 0x01, 0x0300, 8, -EPIPE},
                      HidRequest{"set led report", 0x21, 0x09, 0x0200, 1, 1},
                      HidRequest{"unknown class request", 0x21, 0x42, 0, 0, -EPIPE}),
    [](const ::testing::TestParamInfo<HidRequest>& i) { return testName(i.param.what); });

TEST_F(usbsim_models_hid, IdleRateAndProtocolReadBack)
{
    auto f = openKeyboard();
    // The idle rate sits in the value's high byte, so setting 0x7D00 reads back as 0x7D, and
    // protocol 0 reads back as 0.
    ASSERT_EQ(ctl(*f, 0x21, 0x0A, 0x7D00, 0, nullptr, 0), 0);
    ASSERT_EQ(ctl(*f, 0x21, 0x0B, 0, 0, nullptr, 0), 0);
    unsigned char v = 0xff;
    ASSERT_EQ(ctl(*f, 0xA1, 0x02, 0, 0, &v, 1), 1);
    EXPECT_EQ(v, 0x7D);
    ASSERT_EQ(ctl(*f, 0xA1, 0x03, 0, 0, &v, 1), 1);
    EXPECT_EQ(v, 0);
}

}  // namespace
