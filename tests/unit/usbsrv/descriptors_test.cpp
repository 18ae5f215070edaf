// Reading the sysfs descriptor blob and walking the configurations.
#include "usb_fixture.h"

namespace {
using namespace usbtest;
using Bytes = std::vector<uint8_t>;

// A device descriptor announcing n configurations, then the given
// configuration bodies (each gets its 9-byte header with the right length).
Bytes blob(int n, const std::vector<Bytes>& configs, uint8_t cls = 0)
{
    Bytes b = {0x12, 0x01, 0x00, 0x02, cls, 0x00, 0x00, 0x40, 0x09, 0x12,
               0x03, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, uint8_t(n)};
    // Configuration values count up from 1 in the order the bodies are given, so the first body
    // gets value 1 and the second gets 2.
    uint8_t value = 1;
    for (const Bytes& body : configs) {
        // Total counts the 9-byte header plus the body and is stored low byte first in the
        // header's third and fourth bytes. For example, a 16-byte body gives 25, written as 25
        // then 0.
        size_t total = 9 + body.size();
        Bytes head = {0x09, 0x02, uint8_t(total), uint8_t(total >> 8), 0x01, value++, 0x00, 0x80, 0x32};
        b.insert(b.end(), head.begin(), head.end());
        b.insert(b.end(), body.begin(), body.end());
    }
    return b;
}

Bytes iface(uint8_t num, uint8_t alt, uint8_t cls, uint8_t sub = 0, uint8_t proto = 0)
{
    return {0x09, 0x04, num, alt, 0x01, cls, sub, proto, 0x00};
}

Bytes ep(uint8_t addr, uint8_t type)
{
    return {0x07, 0x05, addr, type, 0x00, 0x02, 0x00};
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

class usb_descriptors : public BoardTest {
protected:
    UsbDev& dev() { return myDevs[0]; }
    // Sets the port before reading, because a per-port setting (the HID switch below) changes the
    // outcome. The blob is written to a file named descriptors under the test root and read back
    // through the record.
    bool load(const Bytes& b, int port = 1)
    {
        dev().port = port;
        return dev().readDescriptors(writeBlob("descriptors", b).c_str());
    }
    bool loadFixture(const char* name)
    {
        return load(hexFixture(name));
    }
    // Holds only when every byte of the stored device descriptor is zero, which is the state a
    // refused read must leave.
    static bool zeroDescriptor(const UsbDev& d)
    {
        for (uint8_t b : d.devDesc)
            if (b)
                return false;
        return true;
    }
};

TEST_F(usb_descriptors, ConfigurationCountOutOfRangeRefused)
{
    // Both fixtures announce a configuration count outside the accepted range. Each must leave the
    // record with a zeroed descriptor and no configurations, and a later parse must fail too.
    for (const char* f : {"configs_0.hex", "configs_33.hex"}) {
        SCOPED_TRACE(f);
        EXPECT_FALSE(loadFixture(f));
        EXPECT_TRUE(zeroDescriptor(dev()));
        EXPECT_TRUE(dev().configs.empty());
        EXPECT_FALSE(dev().parseConfigs(nullptr));
    }
}

TEST_F(usb_descriptors, OversizedConfigurationEndsTheReading)
{
    // Two configurations, the second one 4097 bytes: the first stays.
    Bytes first = cat({iface(0, 0, 0xff), ep(0x01, 2)});
    Bytes b = blob(2, {first});
    Bytes big = hexFixture("config_4097.hex");
    // Skips the fixture's own 18-byte device descriptor, so only its oversized configuration
    // follows the small first one.
    b.insert(b.end(), big.begin() + 18, big.end());
    EXPECT_FALSE(load(b));
    // The record keeps a slot for each announced configuration even though the second was not
    // read, and the announced count in the descriptor's last byte stays 2.
    ASSERT_EQ(dev().configs.size(), 2u);
    // The first configuration's stored length is 9 + 16 = 25: a 9-byte interface plus a 7-byte
    // endpoint, behind its header.
    EXPECT_EQ(dev().configs[0].desc.size(), 9 + first.size());
    EXPECT_TRUE(dev().configs[1].desc.empty());
    EXPECT_EQ(dev().devDesc[17], 2);
    EXPECT_FALSE(dev().parseConfigs(nullptr));

    // The same oversized configuration as the only one is refused as well.
    EXPECT_FALSE(loadFixture("config_4097.hex"));
    EXPECT_FALSE(dev().parseConfigs(nullptr));
}

TEST_F(usb_descriptors, ZeroLengthDescriptorEndsTheWalk)
{
    ASSERT_TRUE(loadFixture("zero_length.hex"));
    ASSERT_TRUE(dev().parseConfigs(nullptr));
    EXPECT_EQ(dev().configs[0].ifaceCount, 1);
    EXPECT_EQ(dev().configs[0].ifaces[0], 0);
    EXPECT_EQ(dev().ifaceCount, 1);
    EXPECT_EQ(dev().epOut[2], 1);  // endpoint 0x02 lies behind the gap
}

TEST_F(usb_descriptors, AlternateSettingsListEachInterfaceOnce)
{
    // Interfaces 0 and 1 each have two alternate settings. The configuration lists each interface
    // number once, while the device total counts all four interface descriptors.
    Bytes body = cat({iface(0, 0, 0xff), ep(0x81, 2), iface(0, 1, 0xff), ep(0x81, 2), ep(0x02, 2),
                      iface(1, 0, 0xff), ep(0x83, 3), iface(1, 1, 0xff)});
    ASSERT_TRUE(load(blob(1, {body})));
    ASSERT_TRUE(dev().parseConfigs(nullptr));
    const UsbConfig& c = dev().configs[0];
    ASSERT_EQ(c.ifaceCount, 2);
    EXPECT_EQ(c.ifaces[0], 0);
    EXPECT_EQ(c.ifaces[1], 1);
    EXPECT_EQ(dev().ifaceCount, 4);
    EXPECT_EQ(dev().configCount, 1);
    // Counted once per address; control starts at 1.
    EXPECT_EQ(std::vector<int>(dev().epIn, dev().epIn + 4), (std::vector<int>{1, 0, 1, 1}));
    // The counts are indexed by the type argument given to ep(). 0x81 appears in both alternates
    // with type 2 yet counts once at in-index 2, 0x83 with type 3 counts at in-index 3, and 0x02
    // with type 2 counts at out-index 2. No type-1 endpoint exists, so index 1 stays 0 on both
    // sides.
    EXPECT_EQ(std::vector<int>(dev().epOut, dev().epOut + 4), (std::vector<int>{1, 0, 1, 0}));
}

TEST_F(usb_descriptors, EndpointsUniqueAcrossConfigurations)
{
    Bytes body = cat({iface(0, 0, 0xff), ep(0x81, 2), ep(0x01, 2)});
    ASSERT_TRUE(load(blob(2, {body, body})));
    ASSERT_TRUE(dev().parseConfigs(nullptr));
    // The same body in both configurations raises configCount to 2, while each bulk endpoint still
    // counts once per direction.
    EXPECT_EQ(dev().configCount, 2);
    EXPECT_EQ(dev().epIn[2], 1);
    EXPECT_EQ(dev().epOut[2], 1);
}

TEST_F(usb_descriptors, UasAndVideoRecorded)
{
    // Interface 0 uses class 8, subclass 6, with protocol 0x50 at alternate 0 and 0x62 at
    // alternate 1, and the record must point at interface 0, alternate 1. Interface 1 has class
    // 14, and its type-1 endpoint 0x83 is counted at in-index 1.
    Bytes body = cat({iface(0, 0, 8, 6, 0x50), ep(0x81, 2), iface(0, 1, 8, 6, 0x62), ep(0x82, 2),
                      iface(1, 0, 14, 2), iface(1, 1, 14, 2), ep(0x83, 1)});
    ASSERT_TRUE(load(blob(1, {body})));
    ASSERT_TRUE(dev().parseConfigs(nullptr));
    EXPECT_EQ(dev().uasIface, 0);
    EXPECT_EQ(dev().uasAlt, 1);
    EXPECT_TRUE(dev().video);
    EXPECT_EQ(dev().epIn[1], 1);
}

TEST_F(usb_descriptors, HidInterfaceRefusedWhereHidIsOff)
{
    Bytes body = cat({iface(0, 0, 0xff), ep(0x81, 2), iface(1, 0, 3), ep(0x82, 3)});
    // HID is switched off for port 2 only. The same blob loads on both ports, so the refusal on
    // port 2 comes from parsing, not from reading.
    paramSet(pk::dsv_hid_, 2, "off");
    ASSERT_TRUE(load(blob(1, {body}), 2));
    EXPECT_FALSE(dev().parseConfigs(nullptr));
    ASSERT_TRUE(load(blob(1, {body}), 1));
    EXPECT_TRUE(dev().parseConfigs(nullptr));
}

TEST_F(usb_descriptors, RecordOutsideTheTableRefused)
{
    ASSERT_TRUE(loadFixture("zero_length.hex"));
    // A table size of 0 makes slot 0 invalid, so parsing a well-formed blob for it fails.
    setUsbMaxDevs(0);
    EXPECT_FALSE(dev().parseConfigs(nullptr));
}

TEST_F(usb_descriptors, ShortOrWrongTypeRefused)
{
    Bytes b = hexFixture("zero_length.hex");
    // Ten bytes are shorter than a device descriptor. Changing byte 1 gives the wrong descriptor
    // type, and dropping the last three bytes cuts the configuration short. Each load must fail,
    // and so must a parse after the last one.
    Bytes shortDev(b.begin(), b.begin() + 10);
    EXPECT_FALSE(load(shortDev));
    Bytes wrongType = b;
    wrongType[1] = 2;
    EXPECT_FALSE(load(wrongType));
    Bytes truncated(b.begin(), b.end() - 3);
    EXPECT_FALSE(load(truncated));
    EXPECT_FALSE(dev().parseConfigs(nullptr));
    // A missing file is refused as well.
    EXPECT_FALSE(dev().readDescriptors((root() + "/no-such-file").c_str()));
}

}  // namespace
