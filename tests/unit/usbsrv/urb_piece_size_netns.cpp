// The transfer piece sizes follow the link of the latest connect: a
// client connects a device over a link of the test's own namespace.
#include "../addr/netns_fixture.h"
#include "client_fixture.h"
#include "connect.h"
#include "iface.h"
#include "payloads.h"
#include "urb.h"
#include "usb_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace {
// The board helpers of the USB fixture, reachable without its test class.
struct Board : usbtest::BoardTest {
    using BoardTest::plug;
    using BoardTest::record;
    using BoardTest::unplugAll;
    // A gtest Test declares TestBody pure virtual, so an empty body is given to make the struct
    // complete; the tests reach the board helpers through it only as static calls.
    void TestBody() override {}
};

// One link case: the product file that is loaded, whether eth0 stays up, and the IN and OUT piece
// sizes the connect must leave behind.
struct SizeCase {
    const char* name;
    const char* model;
    bool eth0Up;
    int in, out;
};

// Lets gtest print a case by its name rather than by its bytes.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class UrbPieceSize : public NetnsTest, public ::testing::WithParamInterface<SizeCase> {
protected:
    void SetUp() override
    {
        NetnsTest::SetUp();
        // If the namespace setup failed, the board is never touched, so TearDown restores a
        // product file that was never replaced.
        if (HasFatalFailure())
            return;
        usbtest::setUpBoard();
        // The board reads its identity from this file, so the case's model is copied over it and
        // parsed again before any device is set up.
        const std::string product = usbtest::root() + "/proc/product_params";
        std::filesystem::copy_file(std::string(APPLIANCE_SOURCE_DIR "/tests/fixtures/product/") + GetParam().model,
                                   product, std::filesystem::copy_options::overwrite_existing);
        ASSERT_TRUE(readProductParams());
        // Earlier tests of the process may leave devices and open records behind, and each record
        // is closed and cleared so slot 0 starts empty.
        Board::unplugAll();
        for (UsbDev& d : myDevs) {
            d.closeFs();
            d.clear();
        }
        // The parameters are set to fixed values so that a connect is not refused by access or
        // VLAN settings left by other tests.
        setUsbMaxDevs(16);
        resetPortPower();
        paramSet(pk::monitoring, "off");
        paramSet(pk::sw_features, "0");
        paramSet(pk::dsv_sec, "off");
        for (int p = 1; p <= 8; ++p) {
            paramSet(pk::dsv_accctrl_, p, "---");
            paramSet(pk::dsv_2vlan_, p, "0");
            paramSet(pk::dsv_vendprodIDs_, p, "");
        }
        usbConnectInit();
        // The connect code looks at the link through pif, which names the test namespace's
        // interface here.
        eth0.name = ethFace;
        pif = &eth0;
    }
    void TearDown() override
    {
        if (client_) {
            EXPECT_TRUE(client_->end());
        }
        client_.reset();
        // Back to the identity the other tests of this process expect.
        std::filesystem::copy_file(APPLIANCE_SOURCE_DIR "/tests/fixtures/product/294",
                                   usbtest::root() + "/proc/product_params",
                                   std::filesystem::copy_options::overwrite_existing);
        // Without the product file read back, later tests of the process would run under this
        // case's model.
        readProductParams();
        NetnsTest::TearDown();
    }
    // A loop device in slot 0 on port 1, published as the watcher does.
    void publish()
    {
        // The published state below is set under the device's lock, and the lock is released only
        // if muxIn reports that it took it.
        const int n = Board::plug("id=d0 bus=1 devpath=1.1 model=loop");
        UsbDev& d = Board::record(0, n, 1);
        ASSERT_TRUE(d.readDescriptors((usbtest::root() + "/sys/devices/simhcd/usb1/1-1.1/descriptors").c_str()));
        d.verMajor = 2;
        ASSERT_TRUE(d.probe());
        int locked = muxIn(&d, "test");
        d.state = USB_DEV_PUBLISHED;
        if (locked)
            muxOut(&d);
    }

    std::unique_ptr<usbt::ClientPair> client_;
};

TEST_P(UrbPieceSize, ConnectSetsThemForTheLink)
{
    const SizeCase& c = GetParam();
    if (!c.eth0Up) {
        ASSERT_EQ(ip("link set eth0 down"), 0);
    }
    publish();
    // The opposite sizes before, so that the connect has to set them.
    setUrbPieceSizes(c.in == 0x10000);
    client_ = std::make_unique<usbt::ClientPair>();
    // Request 25 carries a connect payload of kUsbConnectSize bytes, with only the slot (0) and
    // port (1) set, which names the device publish() placed.
    std::vector<uint8_t> req = usbt::request(25, 0x1234, 1);
    std::vector<uint8_t> payload(kUsbConnectSize, 0);
    payload[0] = 0;  // slot
    payload[1] = 1;  // port
    req.insert(req.end(), payload.begin(), payload.end());
    ASSERT_TRUE(client_->peer->send(req.data(), req.size()));
    usbt::Frame f;
    ASSERT_TRUE(usbt::readFrame(*client_->peer, f));
    ASSERT_TRUE(f.reply);
    // The 32-bit word at offset 16 of the reply head is the status, and zero means the connect was
    // accepted.
    EXPECT_EQ(usbt::be32(f.head.data() + 16), 0u) << "connect refused";
    EXPECT_EQ(MAX_URB_IN.load(), c.in);
    EXPECT_EQ(MAX_URB_OUT.load(), c.out);
}

// The 307 case with the link up expects 0x20000 in and 0x18000 out; with eth0 down it falls back
// to 0x10000 both ways, as does the 295 model with the link up.
INSTANTIATE_TEST_SUITE_P(Links, UrbPieceSize,
                         ::testing::Values(SizeCase{"Model307TenGigabit", "307", true, 0x20000, 0x18000},
                                           SizeCase{"Model307LinkDown", "307", false, 0x10000, 0x10000},
                                           SizeCase{"Model295", "295", true, 0x10000, 0x10000}),
                         [](const auto& i) { return std::string(i.param.name); });
}  // namespace
