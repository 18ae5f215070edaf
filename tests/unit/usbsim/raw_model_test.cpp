/*
 * Checks the raw model, which plugs a device whose descriptors come straight from a hex fixture
 * file. The parameterized test compares the sysfs descriptors file with the fixture parsed by
 * parseHexBytes and reads the plug's uevents: the first must carry the expected TYPE= text, and
 * every later one counts as an interface event. It then asks for configuration descriptors until
 * one index past the expected count, which must stall. The fixed tests cover a configuration
 * longer than a request, a device with no configuration, a zero-length descriptor, string tables
 * and an unreadable file.
 */
#include <cstring>
#include "sim_fixture.h"

namespace {

// Fixture paths are rooted at APPLIANCE_SOURCE_DIR, so they do not depend on the working directory
// the tests run in.
std::string fixture(const char* name)
{
    return std::string(APPLIANCE_SOURCE_DIR) + "/tests/fixtures/usb/descriptors/" + name;
}

// One raw-device scenario, with the fixture to plug and what the plug should produce.
struct RawCase {
    const char* file;
    const char* type;  // TYPE= of the add event
    size_t configs;    // configuration descriptors served
    // Counts only the events after the first; the count stops at the first 50 ms with no new
    // message.
    size_t interfaceEvents;
};
class usbsim_core_raw : public SimHostTest, public ::testing::WithParamInterface<RawCase> {};

TEST_P(usbsim_core_raw, ServesTheBlobAsGiven)
{
    const RawCase& c = GetParam();
    // The uevent source is opened before the plug, so the add event and the events after it are
    // there to be read.
    auto src = host_->openUevents();
    int n = plug("id=r model=raw bus=1 devpath=2 file=" + fixture(c.file));
    std::vector<uint8_t> blob;
    std::ifstream in(fixture(c.file));
    std::stringstream ss;
    ss << in.rdbuf();
    // The same fixture is parsed here, so sysfs must hold exactly the bytes the hex text
    // describes, no more and no less.
    ASSERT_TRUE(parseHexBytes(ss.str(), &blob));
    std::string sys = readFile("/sys/devices/simhcd/usb1/1-2/descriptors");
    EXPECT_EQ(sys, std::string(blob.begin(), blob.end()));

    char buf[4096];
    // The first message after the plug is the add event that carries TYPE=.
    ssize_t len = src->receive(buf, sizeof buf);
    ASSERT_GT(len, 0);
    EXPECT_NE(std::string(buf, static_cast<size_t>(len)).find(c.type), std::string::npos);
    size_t ifs = 0;
    pollfd p{src->fd(), POLLIN, 0};
    // Each message that arrives within 50 ms of the previous wait counts as one interface event.
    // The loop ends on the first quiet 50 ms or on a failed receive.
    while (::poll(&p, 1, 50) == 1 && src->receive(buf, sizeof buf) > 0)
        ++ifs;
    EXPECT_EQ(ifs, c.interfaceEvents);

    auto f = open(1, n);
    std::vector<unsigned char> d(4096);
    // Runs configs + 1 times. Indexes 0 to configs - 1 must return at least a 9-byte configuration
    // header, and index configs must stall with -EPIPE. For configs_0.hex only k = 0 runs, and it
    // expects -EPIPE.
    for (size_t k = 0; k <= c.configs; ++k) {
        // This is a USB GET_DESCRIPTOR (type 0x80, request 6). The wValue high byte 2 selects a
        // configuration and the low byte is index k. wLength is 4096 and the timeout is 1000 ms.
        usbdevfs_ctrltransfer ct{0x80, 6, static_cast<uint16_t>(0x200 + k), 0, 4096, 1000, d.data()};
        int r = f->control(&ct);
        if (k == c.configs) {
            EXPECT_EQ(r, -EPIPE);
        } else {
            EXPECT_GE(r, 9);
        }
    }
}

// configs_0.hex gives no configuration and no interface event, and every other fixture serves one
// of each. Test names come from the file name through testName.
INSTANTIATE_TEST_SUITE_P(usbsim_core, usbsim_core_raw,
                         ::testing::Values(RawCase{"hub_9_0.hex", "TYPE=9/0/1", 1, 1},
                                           RawCase{"hub_9_1.hex", "TYPE=9/1/1", 1, 1},
                                           RawCase{"configs_0.hex", "TYPE=0/0/0", 0, 0},
                                           RawCase{"configs_33.hex", "TYPE=0/0/0", 1, 1},
                                           RawCase{"config_4097.hex", "TYPE=0/0/0", 1, 1},
                                           RawCase{"zero_length.hex", "TYPE=0/0/0", 1, 1}),
                         [](const auto& i) { return testName(i.param.file); });

using usbsim_core_rawdev = SimHostTest;

// The fixture's configuration claims one byte more than the 4096 a single request may ask for.
TEST_F(usbsim_core_rawdev, OversizedConfigurationIsCutAtTheRequestLimit)
{
    int n = plug("id=r model=raw bus=1 devpath=2 file=" + fixture("config_4097.hex"));
    auto f = open(1, n);
    std::vector<unsigned char> d(4096);
    usbdevfs_ctrltransfer ct{0x80, 6, 0x200, 0, 4096, 1000, d.data()};
    // The transfer is cut at the 4096 bytes requested.
    EXPECT_EQ(f->control(&ct), 4096);
    // Bytes 2 and 3 form wTotalLength, least significant byte first. It still reads 4097: the
    // header is served unchanged and only the transfer is cut.
    EXPECT_EQ(d[2] | d[3] << 8, 4097);
}

TEST_F(usbsim_core_rawdev, DeviceWithoutConfigurationIsUnconfigured)
{
    int n = plug("id=r model=raw bus=1 devpath=2 file=" + fixture("configs_0.hex"));
    auto f = open(1, n);
    // With no configuration there is nothing to route to, so the submit gets -EHOSTUNREACH rather
    // than an endpoint error.
    TestUrb u(USBDEVFS_URB_TYPE_BULK, 0x01, 8);
    EXPECT_EQ(f->submitUrb(&u.urb), -EHOSTUNREACH);
}

TEST_F(usbsim_core_rawdev, EndpointsBehindAZeroLengthDescriptorAreUnknown)
{
    int n = plug("id=r model=raw bus=1 devpath=2 file=" + fixture("zero_length.hex"));
    auto f = open(1, n);
    // Endpoint 0x01 is accepted while 0x02 gets -ENOENT. That matches the test name: nothing past
    // the zero-length descriptor is known.
    TestUrb a(USBDEVFS_URB_TYPE_BULK, 0x01, 8), b(USBDEVFS_URB_TYPE_BULK, 0x02, 8);
    EXPECT_EQ(f->submitUrb(&a.urb), 0);
    EXPECT_EQ(f->submitUrb(&b.urb), -ENOENT);
}

// One string request: the table fixture, the string index asked for, and the expected control
// result (a byte count or a negative errno).
struct StringCase {
    const char* table;
    int index;
    int result;
};
class usbsim_core_rawstr : public SimHostTest, public ::testing::WithParamInterface<StringCase> {};

TEST_P(usbsim_core_rawstr, StringTableIsServedVerbatim)
{
    int n = plug("id=r model=raw bus=1 devpath=2 file=" + fixture("strings_dev.hex") +
                 " strings=" + fixture(GetParam().table));
    auto f = open(1, n);
    std::vector<unsigned char> d(4096);
    // wValue 0x300 + index asks for a string descriptor, and wIndex 0x409 is the US English
    // language ID.
    usbdevfs_ctrltransfer ct{0x80, 6, static_cast<uint16_t>(0x300 + GetParam().index), 0x409, 4096,
                             1000, d.data()};
    EXPECT_EQ(f->control(&ct), GetParam().result);
}

// strings_long.txt answers index 2 with 300 bytes and index 1 with 255. So lengths from the table
// are not capped at a one-byte bLength, and index 0xEE stalls because that table has no entry for
// it.
INSTANTIATE_TEST_SUITE_P(usbsim_core, usbsim_core_rawstr,
                         ::testing::Values(StringCase{"strings_ee.txt", 0xEE, 18},
                                           StringCase{"strings_ee.txt", 3, 12},
                                           StringCase{"strings_long.txt", 0xEE, -EPIPE},
                                           StringCase{"strings_long.txt", 1, 255},
                                           StringCase{"strings_long.txt", 2, 300}),
                         [](const auto& i) {
                             // The index is added to the name because each table appears with
                             // several indexes.
                             return testName(i.param.table) + "_" + std::to_string(i.param.index);
                         });

TEST_F(usbsim_core_rawdev, UnreadableBlobIsRefused)
{
    // A file that cannot be read fails the plug command with this message.
    EXPECT_EQ(cmd("plug id=r model=raw bus=1 devpath=2 file=/nonexistent"),
              "err cannot read descriptor file");
    // The bare "ok" from list shows the failed plug left no device behind.
    EXPECT_EQ(cmd("list"), "ok");
}

}  // namespace
