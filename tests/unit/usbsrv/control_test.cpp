// Control transfers and device control through a client task on a socket
// pair, against devices of the simulated host. A client is made a device's
// owner through the device table directly (ownDevice).
#include "client_fixture.h"
#include "applog.h"
#include "connect.h"
#include "control.h"
#include "mailbox.h"
#include "urb.h"
#include "ticks.h"
#include "usb_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

using namespace usbtest;

namespace {

// One reply: status, error, payload.
struct Answer {
    // Stays false when no frame could be read or when the frame read was a notice rather than a
    // reply.
    bool ok = false;  // a reply frame came
    uint32_t opcode = 0, status = 0;
    int32_t error = 0;
    std::vector<uint8_t> data;
};

std::vector<uint8_t> be32v(uint32_t v)
{
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

class usbsrv_control : public BoardTest {
protected:
    // Every port from 1 to 8 starts with access control "---", no VLAN and an empty id list, and
    // the security setting is off. The handlers are installed before the client task starts.
    void SetUp() override
    {
        BoardTest::SetUp();
        // Control transfers come in through the transfer request (opcode 8).
        installUrbHandlers();
        installControlHandlers();
        for (int p = 1; p <= 8; ++p) {
            paramSet(pk::dsv_accctrl_, p, "---");
            paramSet(pk::dsv_2vlan_, p, "0");
            paramSet(pk::dsv_vendprodIDs_, p, "");
        }
        paramSet(pk::dsv_sec, "off");
        client_ = std::make_unique<usbt::ClientPair>();
    }
    void TearDown() override
    {
        if (client_) {
            // end() waits until no task is left, so a task that never ends fails the test here.
            EXPECT_TRUE(client_->end());
        }
        client_.reset();
    }

    // Plugs a simulated device and publishes it in slot on port, as the
    // hot-plug watcher does.
    UsbDev& publish(int slot, const std::string& args, int port = 1)
    {
        // Slot n gets sim id "d<n>" and devpath "1.<n+1>", so different slots never clash in the
        // sim.
        std::string devpath = "1." + std::to_string(slot + 1);
        int n = plug("id=d" + std::to_string(slot) + " bus=1 devpath=" + devpath + " " + args);
        UsbDev& d = record(slot, n, port);
        std::string sys = root() + "/sys/devices/simhcd/usb1/1-" + devpath + "/descriptors";
        EXPECT_TRUE(d.readDescriptors(sys.c_str()));
        // verMajor is set before the probe.
        d.verMajor = 2;
        EXPECT_TRUE(d.probe());
        char hex[8];
        // The descriptor holds idVendor little-endian, so byte 9 comes first: vid 0x1234 cached as
        // 34 12 gives "1234".
        std::snprintf(hex, sizeof hex, "%02x%02x", d.devDesc[9], d.devDesc[8]);
        paramSet(pk::usb_vendid_, slot + 1, hex);
        std::snprintf(hex, sizeof hex, "%02x%02x", d.devDesc[11], d.devDesc[10]);
        paramSet(pk::usb_prodid_, slot + 1, hex);
        // muxIn may return 0, and only a nonzero return is matched by a muxOut. The same pattern
        // is used everywhere below.
        int locked = muxIn(&d, "test");
        d.state = USB_DEV_PUBLISHED;
        if (locked)
            muxOut(&d);
        return d;
    }

    // The client becomes the owner: connected, its handle open. Done before
    // the client task is asked anything about the device.
    void ownDevice(int slot)
    {
        UsbDev& d = myDevs[slot];
        // The device handle has to open (return 1) before the client task's record becomes the
        // owner.
        ASSERT_EQ(d.openFs(O_RDWR), 1);
        int locked = muxIn(&d, "test");
        d.owner = client_->task->record;
        d.state = USB_DEV_CONNECTED;
        if (locked)
            muxOut(&d);
    }

    Answer send(uint32_t op, const std::vector<uint8_t>& payload, uint32_t isoCount = 0)
    {
        std::vector<uint8_t> req = usbt::request(op, 0x11223344, 7);
        // Header bytes 0 to 2 carry the 24-bit isoCount, and byte 3 keeps the echo value 7.
        req[0] = uint8_t(isoCount >> 16);
        req[1] = uint8_t(isoCount >> 8);
        req[2] = uint8_t(isoCount);
        req.insert(req.end(), payload.begin(), payload.end());
        Answer a;
        if (!client_->peer->send(req.data(), req.size()))
            return a;
        return next();
    }
    Answer next()
    {
        Answer a;
        usbt::Frame f;
        if (!usbt::readFrame(*client_->peer, f) || !f.reply)
            return a;
        a.ok = true;
        a.opcode = f.code;
        // Status and error sit big-endian at reply header bytes 16 and 20.
        a.status = usbt::be32(f.head.data() + 16);
        a.error = int32_t(usbt::be32(f.head.data() + 20));
        a.data = f.payload;
        return a;
    }

    // A control transfer (opcode 8, type 2).
    Answer ctl(int slot, int port, uint8_t bm, uint8_t req, uint16_t value, uint16_t index, uint16_t length,
               uint32_t inLength, const std::vector<uint8_t>& outData = {}, int64_t outLength = -1)
    {
        // Payload layout: slot, port, 0, transfer type, inLength as BE32, then outLength as BE32,
        // which by default is 8 setup bytes plus the data. The setup fields are written big-endian
        // here. For example, value 0x0100 goes out as 01 00.
        std::vector<uint8_t> p = {uint8_t(slot), uint8_t(port), 0, usbXferControl};
        auto in = be32v(inLength);
        p.insert(p.end(), in.begin(), in.end());
        uint32_t ol = outLength >= 0 ? uint32_t(outLength) : uint32_t(8 + outData.size());
        auto o = be32v(ol);
        p.insert(p.end(), o.begin(), o.end());
        std::vector<uint8_t> setup = {bm, req, uint8_t(value >> 8), uint8_t(value), uint8_t(index >> 8),
                                      uint8_t(index), uint8_t(length >> 8), uint8_t(length)};
        p.insert(p.end(), setup.begin(), setup.end());
        p.insert(p.end(), outData.begin(), outData.end());
        return send(8, p);
    }
    Answer getDescriptor(int slot, int type, int index, uint16_t length, uint16_t lang = 0, int port = 1)
    {
        // The language goes in the setup index. inLength equals wLength, so each test asks for
        // exactly length bytes.
        return ctl(slot, port, 0x80, 6, uint16_t(type << 8 | index), lang, length, length);
    }

    // Ends another client and this one (in that order, so that neither
    // waits for the other).
    void endBoth(usbt::ClientPair& other)
    {
        // Both peers are closed before the waiting starts. other.end() waits until no task is left
        // at all, so this client has to be ending too.
        other.peer.reset();
        client_->peer.reset();
        EXPECT_TRUE(other.end());
    }

    // Sends a request whose payload stops short: the stream ends after it.
    Answer sendShort(uint32_t op, const std::vector<uint8_t>& payload)
    {
        std::vector<uint8_t> req = usbt::request(op, 0x11223344, 7);
        req.insert(req.end(), payload.begin(), payload.end());
        if (!client_->peer->send(req.data(), req.size()))
            return Answer();
        ::shutdown(client_->peer->conn().fd, SHUT_WR);
        return next();
    }

    // A record's state, read under its lock (client tasks change it).
    static int stateOf(int slot)
    {
        int locked = muxIn(&myDevs[slot], "test");
        int st = myDevs[slot].state;
        if (locked)
            muxOut(&myDevs[slot]);
        return st;
    }

    static long stat(int slot, const std::string& key)
    {
        // Reads "key=value" words from the sim's stats reply. A missing key reads as 0, so a
        // released interface's absent claimed_0 counts as 0.
        std::istringstream in(sim().command("stats id=d" + std::to_string(slot)));
        std::string w;
        while (in >> w)
            if (w.compare(0, key.size() + 1, key + "=") == 0)
                return std::stol(w.substr(key.size() + 1));
        return 0;
    }

    std::unique_ptr<usbt::ClientPair> client_;
};

std::vector<uint8_t> bytes(const char* s, size_t n)
{
    // Built from a length, so embedded NULs such as the one in "SIMLOOP\0" are kept.
    return std::vector<uint8_t>(s, s + n);
}

// ---- cached descriptors ----

TEST_F(usbsrv_control, DeviceDescriptorFromTheCacheWithoutDeviceAccess)
{
    UsbDev& d = publish(0, "model=loop vid=0x1234 pid=0x5678");
    long before = stat(0, "ctl_standard");
    Answer a = getDescriptor(0, 1, 0, 8);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.opcode, 0x1008u);
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(a.data, std::vector<uint8_t>(d.devDesc, d.devDesc + 8));
    // 255 bytes asked, 18 returned: the answer is capped at the cached descriptor's length.
    a = getDescriptor(0, 1, 0, 255);
    EXPECT_EQ(a.data, std::vector<uint8_t>(d.devDesc, d.devDesc + 18));
    EXPECT_EQ(a.data[8], 0x34);  // idVendor little-endian, as cached
    EXPECT_EQ(a.data[9], 0x12);
    // ctl_standard is unchanged, so the device itself was never asked.
    EXPECT_EQ(stat(0, "ctl_standard"), before);
}

TEST_F(usbsrv_control, ConfigurationDescriptorCappedAndIndexChecked)
{
    UsbDev& d = publish(0, "model=loop");
    const std::vector<uint8_t>& c = d.configs[0].desc;
    // 0xFFFF bytes asked returns the whole cached configuration, and 9 returns only its first 9
    // bytes.
    Answer a = getDescriptor(0, 2, 0, 0xFFFF);
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(a.data, c);
    a = getDescriptor(0, 2, 0, 9);
    EXPECT_EQ(a.data, std::vector<uint8_t>(c.begin(), c.begin() + 9));
    // Configuration index 1 does not exist: status 3, error 53, no data.
    a = getDescriptor(0, 2, 1, 255);
    EXPECT_EQ(a.status, 3u);
    EXPECT_EQ(a.error, 53);
    EXPECT_TRUE(a.data.empty());
}

// ---- strings ----

TEST_F(usbsrv_control, StringsFromCacheFetchedOnceOrRefused)
{
    publish(0, "model=loop product=Widget");
    // The probe looked for 0xEE and found nothing.
    Answer a = getDescriptor(0, 3, 0xEE, 255, 0x0409);
    EXPECT_EQ(a.status, 5u);
    EXPECT_EQ(a.error, 3);
    a = getDescriptor(0, 3, 9, 255, 0x0409);  // no such string
    EXPECT_EQ(a.status, 0u);
    // A missing string is answered with the two-byte empty descriptor {2, 3}.
    EXPECT_EQ(a.data, (std::vector<uint8_t>{2, 3}));
    // Asking for just one byte of that missing string is refused with 5/3, not cut to size.
    a = getDescriptor(0, 3, 9, 1, 0x0409);
    EXPECT_EQ(a.status, 5u);
    EXPECT_EQ(a.error, 3);
    // Cached by the probe in 0x0409: no request.
    long before = stat(0, "ctl_standard");
    a = getDescriptor(0, 3, 2, 255, 0x0409);
    EXPECT_EQ(a.status, 0u);
    // "Widget" is 6 UTF-16 characters, 12 bytes, plus the 2-byte header, making 14.
    ASSERT_EQ(a.data.size(), 14u);
    EXPECT_EQ(a.data[2], 'W');
    EXPECT_EQ(stat(0, "ctl_standard"), before);
    // Another language: fetched once, then cached.
    a = getDescriptor(0, 3, 2, 4, 0x0407);
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(a.data, (std::vector<uint8_t>{14, 3, 'W', 0}));
    EXPECT_EQ(stat(0, "ctl_standard"), before + 1);
    a = getDescriptor(0, 3, 2, 255, 0x0407);
    EXPECT_EQ(a.data.size(), 14u);
    EXPECT_EQ(stat(0, "ctl_standard"), before + 1);
}

TEST_F(usbsrv_control, UncachedStringOfAConnectedDeviceFails)
{
    publish(0, "model=loop product=Widget");
    ownDevice(0);
    long before = stat(0, "ctl_standard");
    // Once the device is connected, the string for a language not yet cached is refused with EBUSY
    // without asking the device.
    Answer a = getDescriptor(0, 3, 2, 255, 0x0407);
    EXPECT_EQ(a.status, 3u);
    EXPECT_EQ(a.error, EBUSY);
    EXPECT_EQ(stat(0, "ctl_standard"), before);
}

// ---- owner requests ----

TEST_F(usbsrv_control, SetInterfaceRefusesTheUasSetting)
{
    UsbDev& d = publish(0, "model=msc");
    ASSERT_EQ(d.uasIface, 0);
    ASSERT_EQ(d.uasAlt, 1);
    ownDevice(0);
    // SET_INTERFACE (request type 0x01, request 11) to alternate 1 of interface 0, which is the
    // msc model's uasIface/uasAlt pair. It is refused 5/53 and never reaches the device.
    Answer a = ctl(0, 1, 0x01, 11, 1, 0, 0, 0);
    EXPECT_EQ(a.status, 5u);
    EXPECT_EQ(a.error, 53);
    EXPECT_EQ(stat(0, "set_interfaces"), 0);
    a = ctl(0, 1, 0x01, 11, 0, 0, 0, 0);
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(stat(0, "set_interfaces"), 1);
    EXPECT_EQ(stat(0, "alt_0"), 0);
}

TEST_F(usbsrv_control, ClearFeatureOfAnEndpointResetsIt)
{
    publish(0, "model=loop");
    ownDevice(0);
    // CLEAR_FEATURE on endpoint 0x81 is carried out as an endpoint reset, not as a clear halt.
    Answer a = ctl(0, 1, 0x02, 1, 0, 0x81, 0, 0);
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(stat(0, "ep_resets"), 1);
    EXPECT_EQ(stat(0, "clear_halts"), 0);
    a = ctl(0, 1, 0x02, 1, 0, 0x8F, 0, 0);  // no such endpoint
    EXPECT_EQ(a.status, 5u);
    EXPECT_EQ(a.error, 53);
}

TEST_F(usbsrv_control, OwnerRequestsReachTheDeviceOthersAreRefused)
{
    publish(0, "model=loop");
    // A vendor OUT request (source mode) from a client without the device.
    Answer a = ctl(0, 1, 0x40, 2, 1, 0, 0, 0);
    EXPECT_EQ(a.status, 5u);
    // Vendor requests from a client that does not own the device are refused 5/12, and ctl_vendor
    // shows the device was not reached.
    EXPECT_EQ(a.error, 12);
    EXPECT_EQ(stat(0, "ctl_vendor"), 0);
    ownDevice(0);
    a = ctl(0, 1, 0x40, 2, 1, 0, 0, 0);
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(stat(0, "ctl_vendor"), 1);
    // Vendor IN with data: the counters of the loop model.
    a = ctl(0, 1, 0xC0, 3, 0, 0, 16, 0x10000);
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(a.data.size(), 16u);
    // A stall is the device's answer.
    ASSERT_EQ(sim().command("stall id=d0 ep=0 count=1"), "ok");
    a = ctl(0, 1, 0xC0, 3, 0, 0, 16, 16);
    EXPECT_EQ(a.status, 3u);
    EXPECT_EQ(a.error, EPIPE);
}

TEST_F(usbsrv_control, ClosedDeviceAnswers5And71)
{
    publish(0, "model=loop");
    ownDevice(0);
    myDevs[0].closeFs();
    // The handle is closed while the client still owns the device, and the request answers 5/71.
    Answer a = ctl(0, 1, 0x40, 2, 1, 0, 0, 0);
    EXPECT_EQ(a.status, 5u);
    EXPECT_EQ(a.error, 71);
}

struct TimeoutCase {
    const char* name;
    const char* ids;
    long resets;
};

void PrintTo(const TimeoutCase& c, std::ostream* os)
{
    *os << c.name;
}

class usbsrv_control_timeout : public usbsrv_control, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(usbsrv_control_timeout, TimedOutRequest)
{
    publish(0, std::string("model=loop ") + GetParam().ids);
    ownDevice(0);
    // Only the next 0xC0/3 request of d0 times out.
    ASSERT_EQ(sim().command("ctltimeout id=d0 req=0xC003"), "ok");
    Answer a = ctl(0, 1, 0xC0, 3, 0, 0, 16, 16);
    EXPECT_EQ(a.status, 3u);
    EXPECT_EQ(a.error, ETIMEDOUT);
    EXPECT_EQ(stat(0, "resets"), GetParam().resets);
}

// Only the listed vid/pid pair adds a reset after the timeout. A plain device gets none.
INSTANTIATE_TEST_SUITE_P(usbsrv_control, usbsrv_control_timeout,
                         ::testing::Values(TimeoutCase{"Plain", "", 0},
                                           TimeoutCase{"ResetWorkaround", "vid=0x0529 pid=0x0001", 1}),
                         [](const ::testing::TestParamInfo<TimeoutCase>& i) { return std::string(i.param.name); });

// ---- non-owner access by port rules ----

TEST_F(usbsrv_control, VendorInOnAnOpenPortIsAnsweredByTheDevice)
{
    publish(0, "model=loop");
    Answer a = ctl(0, 1, 0xC0, 1, 0, 0, 8, 8);
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(a.data, bytes("SIMLOOP\0", 8));
    EXPECT_EQ(stat(0, "opens"), 2);  // the probe and the request
}

// The port's settings for one case, and the status and error expected for the vendor IN and for a
// claim (opcode 4).
struct AccessCase {
    const char* name;
    const char* accctrl;
    const char* ids;     // dsv_vendprodIDs_ of the port
    bool tlsOnly;
    bool vlanPort;
    uint32_t ctlStatus;  // vendor IN
    int32_t ctlError;
    uint32_t claimStatus;
    int32_t claimError;
};

void PrintTo(const AccessCase& c, std::ostream* os)
{
    *os << c.name;
}

class usbsrv_control_access : public usbsrv_control, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(usbsrv_control_access, NonOwnerReachesTheDeviceOnlyWhereThePortLetsIt)
{
    const AccessCase& c = GetParam();
    publish(0, "model=loop vid=0x1209 pid=0x0001 product=Widget");
    // All of these port settings are changed after the publish, so the probe ran under the open
    // defaults.
    paramSet(pk::dsv_accctrl_, 1, c.accctrl);
    paramSet(pk::dsv_vendprodIDs_, 1, c.ids);
    paramSet(pk::dsv_sec, c.tlsOnly ? "on" : "off");
    if (c.vlanPort)
        paramSet(pk::dsv_2vlan_, 1, "1");
    long opens = stat(0, "opens");
    Answer a = ctl(0, 1, 0xC0, 1, 0, 0, 8, 8);
    EXPECT_EQ(a.status, c.ctlStatus);
    EXPECT_EQ(a.error, c.ctlError);
    // A string not cached (another language) is fetched by the same rule.
    a = getDescriptor(0, 3, 2, 255, 0x0407);
    EXPECT_EQ(a.status, c.ctlStatus);
    EXPECT_EQ(a.error, c.ctlError);
    // Claim request: slot 0, port 1, interface 0.
    a = send(4, {0, 1, 0});
    EXPECT_EQ(a.status, c.claimStatus);
    EXPECT_EQ(a.error, c.claimError);
    bool touches = c.ctlStatus == 0;
    // When access is granted, the vendor IN, the string fetch and the claim each open the device
    // once, giving 3 opens. When access is refused, none of them does.
    EXPECT_EQ(stat(0, "opens"), opens + (touches ? 3 : 0));
    EXPECT_EQ(stat(0, "claims"), touches ? 1 : 0);
    // The claim ends with the request, just after its reply.
    EXPECT_TRUE(waitFor([] { return stat(0, "claimed_0") == 0; }));
    // Cached descriptors stay open to every client that sees the port.
    a = getDescriptor(0, 1, 0, 18);
    // Only the other-VLAN case (3/19) loses the cached descriptor, which the access rules do not
    // gate.
    EXPECT_EQ(a.status, c.vlanPort ? 3u : 0u);
}

// The key, keyids, unlisted and TLS-only cases all answer 5/12 for the vendor IN and 3/19 for the
// claim, while the other-VLAN port answers 3/19 for both. A space-separated id list is accepted
// too.
INSTANTIATE_TEST_SUITE_P(
    usbsrv_control, usbsrv_control_access,
    ::testing::Values(AccessCase{"Open", "---", "", false, false, 0, 0, 0, 0},
                      AccessCase{"Key", "key", "", false, false, 5, 12, 3, 19},
                      AccessCase{"KeyIds", "keyids", "1209:0001", false, false, 5, 12, 3, 19},
                      AccessCase{"IdsListed", "ids", "abcd:0001 1209:0001", false, false, 0, 0, 0, 0},
                      AccessCase{"IdsNotListed", "ids", "1209:0002", false, false, 5, 12, 3, 19},
                      AccessCase{"TlsOnlyPlainClient", "---", "", true, false, 5, 12, 3, 19},
                      AccessCase{"OtherVlan", "---", "", false, true, 3, 19, 3, 19}),
    [](const ::testing::TestParamInfo<AccessCase>& i) { return std::string(i.param.name); });

TEST_F(usbsrv_control, VendorInOnAConnectedDeviceIsRefusedToOthers)
{
    publish(0, "model=loop");
    ownDevice(0);
    usbt::ClientPair other;
    std::vector<uint8_t> req = usbt::request(8, 1);
    // The same vendor IN as ctl(0, 1, 0xC0, 1, 0, 0, 8, 8), written out byte for byte.
    std::vector<uint8_t> p = {0, 1, 0, 2, 0, 0, 0, 8, 0, 0, 0, 8, 0xC0, 1, 0, 0, 0, 0, 0, 8};
    req.insert(req.end(), p.begin(), p.end());
    ASSERT_TRUE(other.peer->send(req.data(), req.size()));
    usbt::Frame f;
    ASSERT_TRUE(usbt::readFrame(*other.peer, f));
    EXPECT_EQ(usbt::be32(f.head.data() + 16), 5u);
    EXPECT_EQ(usbt::be32(f.head.data() + 20), 12u);
    EXPECT_EQ(stat(0, "ctl_vendor"), 0);
    endBoth(other);
}

// ---- sizes ----

TEST_F(usbsrv_control, HugeLengthsAreBoundedAndTheStreamStaysInStep)
{
    UsbDev& d = publish(0, "model=loop");
    // inLength 0xFFFFFFFF is bounded by wLength, and only the 18-byte device descriptor comes
    // back.
    Answer a = ctl(0, 1, 0x80, 6, 0x100, 0, 18, 0xFFFFFFFFu);
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(a.data, std::vector<uint8_t>(d.devDesc, d.devDesc + 18));
    // outLength comes to 8 + (1<<20) - 8 = 1 MiB. The task reads and discards all of it and still
    // replies with 8 bytes.
    std::vector<uint8_t> junk((1 << 20) - 8, 0xA5);
    a = ctl(0, 1, 0x80, 6, 0x100, 0, 8, 8, junk);
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(a.data.size(), 8u);
    // A hello answered right after shows the stream is still aligned on request boundaries.
    Answer h = send(1, {});
    EXPECT_EQ(h.opcode, 0x1001u);
}

TEST_F(usbsrv_control, ShortSetupOrDeviceNotOnItsPort)
{
    publish(0, "model=loop");
    // Four setup bytes only: read and answered 3/71.
    std::vector<uint8_t> p = {0, 1, 0, 2, 0, 0, 0, 8, 0, 0, 0, 4, 0x80, 6, 1, 0};
    Answer a = send(8, p);
    EXPECT_EQ(a.status, 3u);
    EXPECT_EQ(a.error, 71);
    // The device is on port 1, so port 2 answers 3/19, and the 100 data bytes are still consumed.
    a = ctl(0, 2, 0x80, 6, 0x100, 0, 18, 18, std::vector<uint8_t>(100, 1));
    EXPECT_EQ(a.status, 3u);
    EXPECT_EQ(a.error, 19);
    EXPECT_EQ(send(1, {}).opcode, 0x1001u);
}

// ---- claim, release, clear halt, reset: refusals ----

struct RefusalCase {
    const char* name;
    uint32_t op;
    std::vector<uint8_t> payload;
    int who;  // 0 nobody owns the device, 1 this client, 2 another client,
              // 3 this client with its handle closed
    bool shortPayload;  // the stream ends after the payload
    uint32_t status;
    int32_t error;
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

class usbsrv_control_refusal : public usbsrv_control, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(usbsrv_control_refusal, Answers)
{
    const RefusalCase& c = GetParam();
    publish(0, "model=loop");
    usbt::ClientPair other;
    // Ownership is set up according to who before the request is sent.
    if (c.who == 1 || c.who == 3) {
        ownDevice(0);
        if (c.who == 3)
            myDevs[0].closeFs();
    } else if (c.who == 2) {
        UsbDev& d = myDevs[0];
        int locked = muxIn(&d, "test");
        // Makes the other client's task the owner, so this client is refused as a non-owner.
        d.owner = other.task->record;
        d.state = USB_DEV_CONNECTED;
        if (locked)
            muxOut(&d);
    }
    long resets = stat(0, "resets"), claims = stat(0, "claims");
    Answer a = c.shortPayload ? sendShort(c.op, c.payload) : send(c.op, c.payload);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.error, c.error);
    // A request from anyone other than the owner must not reset the device or touch its endpoints.
    if (c.who != 1) {
        EXPECT_EQ(stat(0, "resets"), resets);
        EXPECT_EQ(stat(0, "ep_resets") + stat(0, "clear_halts"), 0);
    }
    if (c.op != 4 && c.who != 1) {
        EXPECT_EQ(stat(0, "claims"), claims);
    }
    // The other client's ownership is taken back before both clients end.
    if (c.who == 2) {
        int locked = muxIn(&myDevs[0], "test");
        myDevs[0].owner = nullptr;
        myDevs[0].state = USB_DEV_PUBLISHED;
        if (locked)
            muxOut(&myDevs[0]);
    }
    endBoth(other);
}

// Slot 39 and port 2 give 3/19. Claim and release answer 3/71 while the device is open, even for
// its own owner. ResetClosed answers 0/0 although nobody owns the device. A set-configuration
// whose pairs stop short answers 3/71.
INSTANTIATE_TEST_SUITE_P(
    usbsrv_control, usbsrv_control_refusal,
    ::testing::Values(RefusalCase{"ClaimShort", 4, {0, 1}, 0, true, 3, 71},
                      RefusalCase{"ClaimNotOnPort", 4, {0, 2, 0}, 0, false, 3, 19},
                      RefusalCase{"ClaimNoSlot", 4, {39, 1, 0}, 0, false, 3, 19},
                      RefusalCase{"ClaimOpen", 4, {0, 1, 0}, 1, false, 3, 71},
                      RefusalCase{"ClaimOthersOpen", 4, {0, 1, 0}, 2, false, 3, 71},
                      RefusalCase{"ClaimNoInterface", 4, {0, 1, 5}, 0, false, 3, ENOENT},
                      RefusalCase{"ClaimFree", 4, {0, 1, 0}, 0, false, 0, 0},
                      RefusalCase{"ReleaseNotOnPort", 5, {0, 2, 0}, 0, false, 3, 19},
                      RefusalCase{"ReleaseClosed", 5, {0, 1, 0}, 0, false, 3, 71},
                      RefusalCase{"ReleaseOthers", 5, {0, 1, 0}, 2, false, 5, 12},
                      RefusalCase{"ReleaseNotClaimed", 5, {0, 1, 0}, 1, false, 3, EINVAL},
                      RefusalCase{"ReleaseHandleClosed", 5, {0, 1, 0}, 3, false, 3, 71},
                      RefusalCase{"HaltNotOnPort", 12, {0, 2, 0x81}, 0, false, 3, 19},
                      RefusalCase{"HaltNotConnected", 12, {0, 1, 0x81}, 0, false, 3, 71},
                      RefusalCase{"HaltOthers", 12, {0, 1, 0x81}, 2, false, 5, 12},
                      RefusalCase{"HaltHandleClosed", 12, {0, 1, 0x81}, 3, false, 3, 71},
                      RefusalCase{"HaltFails", 12, {0, 1, 0x8F}, 1, false, 3, 19},
                      RefusalCase{"HaltDone", 12, {0, 1, 0x81}, 1, false, 0, 0},
                      RefusalCase{"ResetNotOnPort", 13, {0, 2}, 0, false, 3, 19},
                      RefusalCase{"ResetOthers", 13, {0, 1}, 2, false, 5, 12},
                      RefusalCase{"ResetClosed", 13, {0, 1}, 0, false, 0, 0},
                      RefusalCase{"ResetDone", 13, {0, 1}, 1, false, 0, 0},
                      RefusalCase{"SetConfigNotConnected", 21, {0, 1, 1, 0}, 0, false, 3, 19},
                      RefusalCase{"SetConfigOthers", 21, {0, 1, 1, 0}, 2, false, 5, 12},
                      RefusalCase{"SetConfigPairsShort", 21, {0, 1, 1, 2, 0, 0}, 1, true, 3, 71}),
    [](const ::testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.name); });

TEST_F(usbsrv_control, ShortPayloadsEndTheConnection)
{
    publish(0, "model=loop");
    for (uint32_t op : {5u, 12u, 13u, 21u}) {
        SCOPED_TRACE(op);
        // The previous client is ended by its destructor before the next one is made, since end()
        // waits for all tasks.
        client_.reset();
        client_ = std::make_unique<usbt::ClientPair>();
        std::vector<uint8_t> req = usbt::request(op, 1);
        req.push_back(0);
        ASSERT_TRUE(client_->peer->send(req.data(), req.size()));
        // The one byte of payload is all there is: no reply, the client
        // ends.
        ::shutdown(client_->peer->conn().fd, SHUT_WR);
        usbt::Frame f;
        EXPECT_FALSE(usbt::readFrame(*client_->peer, f));
    }
}

TEST_F(usbsrv_control, ClaimWorksOnlyWhileNobodyHasTheDeviceOpen)
{
    publish(0, "model=loop");
    // While no handle is open, a claim succeeds and is given up again after the reply.
    Answer a = send(4, {0, 1, 0});
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(stat(0, "claims"), 1);
    EXPECT_TRUE(waitFor([] { return stat(0, "claimed_0") == 0; }));
    ownDevice(0);
    // Once the owner holds interface 0 through its open handle, a claim from the client answers
    // 3/71 and the owner's claim stays.
    ASSERT_EQ(myDevs[0].fs->claimInterface(0), 0);
    a = send(4, {0, 1, 0});
    EXPECT_EQ(a.status, 3u);
    EXPECT_EQ(a.error, 71);
    EXPECT_EQ(stat(0, "claimed_0"), 1);
}

// ---- clear halt and reset with workarounds ----

struct QuirkCase {
    const char* name;
    uint32_t op;
    const char* plug;
    long swFeatures;
    const char* failReset;  // sim fail of op=reset, or ""
    uint32_t status;
    int32_t error;
    std::map<std::string, long> stats;
    bool portOff;
};

void PrintTo(const QuirkCase& c, std::ostream* os)
{
    *os << c.name;
}

class usbsrv_control_quirk : public usbsrv_control, public ::testing::WithParamInterface<QuirkCase> {};

TEST_P(usbsrv_control_quirk, ClearHaltAndReset)
{
    const QuirkCase& c = GetParam();
    // Published on port 3; the power timer checked below is index 2.
    publish(0, std::string("model=loop ") + c.plug, 3);
    ownDevice(0);
    // swFeatures is written into the sw_features parameter before the request.
    paramSet(pk::sw_features, std::to_string(c.swFeatures).c_str());
    if (*c.failReset) {
        ASSERT_EQ(sim().command(std::string("fail id=d0 op=reset errno=") + c.failReset), "ok");
    }
    // Slot 0, port 3, plus the endpoint 0x81 for clear halt (opcode 12).
    std::vector<uint8_t> payload = {0, 3};
    if (c.op == 12)
        payload.push_back(0x81);
    Answer a = send(c.op, payload);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.error, c.error);
    for (const auto& s : c.stats) {
        EXPECT_EQ(stat(0, s.first), s.second) << s.first;
    }
    EXPECT_EQ(portPowerTimer(2) != 0, c.portOff);
    if (c.portOff) {
        // The port's power comes back at least 90 ticks later.
        EXPECT_GE(portPowerTimer(2) - int64_t(getTicks()), 90);
        // The power cut unplugged the device: release it here.
        int locked = muxIn(&myDevs[0], "test");
        myDevs[0].owner = nullptr;
        if (locked)
            muxOut(&myDevs[0]);
    }
}

// Each listed vid/pid turns a clear halt into nothing or into an endpoint reset, and a reset into
// nothing or into a platform reset. With platformreset=enotty no platform reset is counted. A
// failed reset answers 3/5 unless sw_features is 0x8000, in which case it answers 0/0 and cuts the
// port's power.
INSTANTIATE_TEST_SUITE_P(
    usbsrv_control, usbsrv_control_quirk,
    ::testing::Values(
        QuirkCase{"HaltClears", 12, "", 0, "", 0, 0, {{"clear_halts", 1}, {"ep_resets", 0}}, false},
        QuirkCase{"HaltNothing", 12, "vid=0x0A50 pid=0x0101", 0, "", 0, 0, {{"clear_halts", 0}, {"ep_resets", 0}}, false},
        QuirkCase{"HaltResetEp", 12, "vid=0x046D pid=0x084B", 0, "", 0, 0, {{"clear_halts", 0}, {"ep_resets", 1}}, false},
        QuirkCase{"Reset", 13, "", 0, "", 0, 0, {{"resets", 1}, {"platform_resets", 0}}, false},
        QuirkCase{"ResetNothing", 13, "vid=0x05AC pid=0x1234", 0, "", 0, 0, {{"resets", 0}, {"platform_resets", 0}}, false},
        QuirkCase{"ResetPlatform", 13, "vid=0x08FD pid=0x3201", 0, "", 0, 0, {{"resets", 0}, {"platform_resets", 1}}, false},
        QuirkCase{"ResetPlatformEnotty", 13, "vid=0x08FD pid=0x3201 platformreset=enotty", 0, "", 0, 0,
                  {{"resets", 0}, {"platform_resets", 0}}, false},
        QuirkCase{"ResetFails", 13, "", 0, "5", 3, 5, {{"resets", 0}}, false},
        QuirkCase{"ResetFailsPowerCycle", 13, "", 0x8000, "5", 0, 0, {}, true}),
    [](const ::testing::TestParamInfo<QuirkCase>& i) { return std::string(i.param.name); });

// ---- set configuration ----

struct ConfigCase {
    // For one set-configuration case: the extra plug words, the sim fail, the configuration
    // current before the request, the value asked, the interface/alternate pairs, the expected
    // status/error, the stats right after the reply, and the resets expected at the end.
    const char* name;
    const char* plug;      // extra plug words (workaround ids, platformreset)
    const char* fail;      // a sim "fail" for the device, or ""
    int current;           // configuration index current before, or -1
    uint8_t value;
    std::vector<uint8_t> pairs;
    uint32_t status;
    int32_t error;
    std::map<std::string, long> stats;  // right after the reply
    long resets;           // USBDEVFS_RESETs in the end, the housekeeping's included
};

void PrintTo(const ConfigCase& c, std::ostream* os)
{
    *os << c.name;
}

class usbsrv_control_config : public usbsrv_control, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(usbsrv_control_config, SetConfiguration)
{
    const ConfigCase& c = GetParam();
    // The raw model replays descriptors from two_configs.hex, which gives the device two
    // configurations.
    UsbDev& d = publish(0, std::string("model=raw file=") + fixturePath("two_configs.hex") + " " + c.plug);
    // curConfig is set before the device is owned, so the request sees it as current.
    d.curConfig = c.current;
    ownDevice(0);
    if (*c.fail) {
        ASSERT_EQ(sim().command(std::string("fail id=d0 ") + c.fail), "ok");
    }
    // Payload: slot, port, configuration value, number of pairs, then each pair. For example, {1,
    // 1} is interface 1 with alternate 1, giving claimed_0, claimed_1 and alt_1=1.
    std::vector<uint8_t> p = {0, 1, c.value, uint8_t(c.pairs.size() / 2)};
    p.insert(p.end(), c.pairs.begin(), c.pairs.end());
    long resets = stat(0, "resets");
    Answer a = send(21, p);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.opcode, 0x1015u);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.error, c.error);
    for (const auto& s : c.stats) {
        EXPECT_EQ(stat(0, s.first), s.second) << s.first;
    }
    if (c.resets > 0) {
        // Failures leave the device to its owner's housekeeping.
        EXPECT_TRUE(waitFor([&] { return stat(0, "resets") == resets + c.resets && stateOf(0) == 2; }, 2500));
    } else {
        // On success no reset is pending and the record stays in state 3.
        EXPECT_FALSE(d.resetPending.load());
        EXPECT_EQ(stateOf(0), 3);
    }
}

// Asking for the value that is already current changes nothing. An unknown value, a bad pair or a
// refusal leaves the device to a later reset. The vid/pid cases add a zero configuration first, a
// platform reset, or a reset in place of unconfiguring. With enotty, the last falls back to resets
// counted by the housekeeping.
INSTANTIATE_TEST_SUITE_P(
    usbsrv_control, usbsrv_control_config,
    ::testing::Values(
        ConfigCase{"ClaimsAndApplies", "", "", -1, 2, {1, 1}, 0, 0,
                   {{"set_configs", 1}, {"config", 2}, {"claimed_0", 1}, {"claimed_1", 1}, {"alt_1", 1}}, 0},
        ConfigCase{"CurrentNotTouched", "", "", 1, 2, {1, 1}, 0, 0,
                   {{"set_configs", 0}, {"set_interfaces", 0}, {"claims", 0}}, 0},
        ConfigCase{"UnknownValue", "", "", -1, 3, {}, 3, 53, {{"set_configs", 0}}, 1},
        ConfigCase{"BadPair", "", "", -1, 2, {1, 7}, 3, EINVAL, {{"set_configs", 1}}, 1},
        ConfigCase{"DeviceRefuses", "", "op=setconfig errno=32", -1, 2, {}, 3, 32, {{"claims", 0}}, 1},
        ConfigCase{"Unconfigure", "", "", 0, 0, {}, 0, 0, {{"set_configs", 1}, {"config", 0}}, 0},
        ConfigCase{"MarkOnly", "vid=0x126F pid=0x1165", "", -1, 1, {}, 0, 0, {{"set_configs", 0}}, 0},
        ConfigCase{"MarkOnlyOtherValue", "vid=0x126F pid=0x1165", "", -1, 2, {}, 0, 0, {{"set_configs", 1}}, 0},
        ConfigCase{"AlwaysSetZeroFirst", "vid=0x0819 pid=0x0101", "", 1, 2, {}, 0, 0, {{"set_configs", 2}}, 0},
        ConfigCase{"ResetAndZeroFirst", "vid=0x110A pid=0x1151", "", -1, 2, {}, 0, 0,
                   {{"platform_resets", 1}, {"set_configs", 2}, {"config", 2}}, 0},
        ConfigCase{"ResetAndZeroFirstEnotty", "vid=0x110A pid=0x1151 platformreset=enotty", "", -1, 2, {}, 0, 0,
                   {{"platform_resets", 0}, {"set_configs", 2}, {"config", 2}}, 0},
        ConfigCase{"ZeroFirstValue1", "vid=0x110A pid=0x1151", "", -1, 1, {}, 0, 0,
                   {{"platform_resets", 0}, {"set_configs", 2}, {"config", 1}}, 0},
        ConfigCase{"ZeroByReset", "vid=0x0D46 pid=0x0001", "", 0, 0, {}, 0, 0,
                   {{"platform_resets", 1}, {"set_configs", 0}, {"resets", 0}}, 0},
        ConfigCase{"ZeroByResetEnotty", "vid=0x0D46 pid=0x0001 platformreset=enotty", "", 0, 0, {}, 0, 0,
                   {{"platform_resets", 0}, {"set_configs", 0}}, 2},
        ConfigCase{"ZeroByResetEnottyResetFails", "vid=0x0D46 pid=0x0001 platformreset=enotty", "op=reset errno=5",
                   0, 0, {}, 3, 5, {{"set_configs", 0}}, 1},
        ConfigCase{"ZeroByResetOtherFailure", "vid=0x0D46 pid=0x0001", "op=platformreset errno=5", 0, 0, {}, 0, 0,
                   {{"set_configs", 0}}, 1}),
    [](const ::testing::TestParamInfo<ConfigCase>& i) { return std::string(i.param.name); });

// ---- every way a connection ends raises its release once ----

std::mutex g_linesMutex;
std::vector<std::string> g_lines;

// Each log line is formatted into 512 bytes and stored under the mutex, since lines can come from
// client task threads.
void captureMoni(unsigned, const char*, int, const char* format, va_list ap)
{
    char text[512];
    std::vsnprintf(text, sizeof text, format, ap);
    std::lock_guard<std::mutex> g(g_linesMutex);
    g_lines.emplace_back(text);
}

int disconnectLines()
{
    std::lock_guard<std::mutex> g(g_linesMutex);
    int n = 0;
    // Counts only the lines that report a disconnect.
    for (const std::string& l : g_lines)
        n += l.find("has been disconnected") != std::string::npos;
    return n;
}

// The connect's side wired as the server wires it (its release event, the
// release request), with the "USB ports" lines counted.
class ReleaseOnce : public usbsrv_control {
protected:
    // Turns on monitoring with moniflags 8 and clears the lines and log counts, so each test
    // counts only its own disconnect lines.
    void SetUp() override
    {
        usbsrv_control::SetUp();
        usbConnectInit();
        paramSet(pk::monitoring, "on");
        paramSet(pk::moniflags, "8");
        {
            std::lock_guard<std::mutex> g(g_linesMutex);
            g_lines.clear();
        }
        resetLogCounts();
        setLogSinks(nullptr, captureMoni);
    }
    void TearDown() override
    {
        // The client ends while the capture sink is still in place, so lines from its end are
        // still recorded.
        usbsrv_control::TearDown();
        setSlotOwnerBox(0, nullptr);
        setLogSinks(nullptr, nullptr);
        paramSet(pk::monitoring, "off");
    }
    // A device of the client's, as a connect leaves it: owned, its mailbox
    // known, its release not raised yet.
    void connectDevice()
    {
        // Publishes the two-configuration device, makes the client its owner, and registers the
        // client's mailbox for slot 0.
        publish(0, std::string("model=raw file=") + fixturePath("two_configs.hex"));
        ownDevice(0);
        setSlotOwnerBox(0, client_->box);
    }
    // Release (6) of slot 0 on port 1.
    Answer release() { return send(6, {0, 1}); }
};

struct FailCase {
    const char* name;
    const char* fail;
    uint8_t value;
    uint32_t status;
    int32_t error;
};

class SetConfigFailureReleases : public ReleaseOnce,
                                 public ::testing::WithParamInterface<FailCase> {};

TEST_P(SetConfigFailureReleases, TheResetReleasesOnceAndTheEndAddsNothing)
{
    const FailCase& c = GetParam();
    connectDevice();
    if (*c.fail) {
        ASSERT_EQ(sim().command(std::string("fail id=d0 ") + c.fail), "ok");
    }
    Answer a = send(21, {0, 1, c.value, 0});
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.error, c.error);
    // The failure's reset releases the device: it returns to state 2 with exactly one disconnect
    // line.
    EXPECT_TRUE(waitFor([] { return stateOf(0) == 2 && disconnectLines() == 1; }, 2500));
    // After that release, the port's owner text reads "Available" again.
    EXPECT_EQ(paramText(pk::usb_owner_, 1), "Available");
    // The owner's release finds the device published: answered, no event.
    a = release();
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(disconnectLines(), 1);
    // The client's end adds no second line, so the release is raised only once.
    EXPECT_TRUE(client_->end());
    EXPECT_EQ(disconnectLines(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    usbsrv, SetConfigFailureReleases,
    ::testing::Values(FailCase{"UnknownValue", "", 3, 3, 53},
                      FailCase{"DeviceRefuses", "op=setconfig errno=32", 2, 3, 32}),
    [](const ::testing::TestParamInfo<FailCase>& i) { return std::string(i.param.name); });

using PortReleaseThenReset = ReleaseOnce;

TEST_F(PortReleaseThenReset, OneEventForThePortReleaseTheResetAndTheEnd)
{
    connectDevice();
    // Releasing the port raises the one disconnect line at once. The device itself returns to
    // state 2 only with the client's housekeeping.
    disconnectPort(1, 1);
    EXPECT_EQ(disconnectLines(), 1);
    // The housekeeping of an idle client comes within its 5 s wait.
    EXPECT_TRUE(waitFor([] { return stateOf(0) == 2; }, 7000));
    EXPECT_EQ(release().status, 0u);
    EXPECT_TRUE(client_->end());
    EXPECT_EQ(disconnectLines(), 1);
}

using ShutdownReleases = ReleaseOnce;

TEST_F(ShutdownReleases, ClientsLetGoBeforeTheStop)
{
    connectDevice();
    const long resets = stat(0, "resets");
    // True within 2000 ms: the client let the device go.
    EXPECT_TRUE(releaseAllClientsDevices(2000));
    // Released as at the client's end: reset, free, its event raised.
    EXPECT_EQ(stateOf(0), 2);
    EXPECT_EQ(slotOwnerBox(0), nullptr);
    // The release includes one reset, and the count check right after shows it happened before the
    // call returned.
    EXPECT_EQ(stat(0, "resets"), resets + 1);
    EXPECT_EQ(disconnectLines(), 1);
    EXPECT_TRUE(client_->end());
    EXPECT_EQ(disconnectLines(), 1);
}

TEST_F(ShutdownReleases, ABusyClientDoesNotHoldTheStop)
{
    connectDevice();
    // A keep-alive whose payload is late holds the client's task.
    std::vector<uint8_t> head = usbt::request(16, 7);
    ASSERT_TRUE(client_->peer->send(head.data(), head.size()));
    usleep(100000);
    const auto start = std::chrono::steady_clock::now();
    // The call gives up after 300 ms and returns false instead of waiting for the busy client.
    EXPECT_FALSE(releaseAllClientsDevices(300));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Once free, the client does what it was asked.
    ASSERT_TRUE(client_->peer->send("ping", 4));
    EXPECT_TRUE(waitFor([] { return stateOf(0) == 2 && disconnectLines() == 1; }, 2500));
}

}  // namespace
