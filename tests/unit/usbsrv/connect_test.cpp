// Device information texts and the owner record on hand-filled records, and
// the port access rules.
#include "connect.h"
#include "usb_fixture.h"
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <cstring>
#include <string>

using namespace usbtest;

namespace {

// A zero-filled record whose only use is as a non-null owner pointer.
ioFile g_owner{};

class DeviceInfo : public ::testing::Test {
protected:
    // All 16 slots are cleared with their owner addresses, so nothing from earlier tests remains.
    // Only slot 2 is filled, on port 3.
    void SetUp() override
    {
        setUpBoard();
        setUsbMaxDevs(16);
        for (int i = 0; i < 16; ++i) {
            myDevs[i].reset(0);
            myDevs[i].owner = nullptr;
            setOwnerAddress(i, nullptr);
        }
        UsbDev& d = myDevs[2];
        d.reset(2);
        d.port = 3;
        std::snprintf(d.manufacturer, sizeof d.manufacturer, "Maker");
        std::snprintf(d.productName, sizeof d.productName, "Widget");
        std::snprintf(d.serial, sizeof d.serial, "SN1");
        // A standard device descriptor: bytes 8-9 hold idVendor little-endian (0x1209) and bytes
        // 10-11 idProduct (0xAB01). These are the texts kinds 7 and 6 must give.
        const uint8_t desc[18] = {18, 1, 0, 2, 0, 0, 0, 64, 0x09, 0x12, 0x01, 0xab, 0, 1, 1, 2, 3, 1};
        std::memcpy(d.devDesc, desc, sizeof desc);
    }
    void TearDown() override
    {
        myDevs[2].owner = nullptr;
        myDevs[2].reset(0);
        setOwnerAddress(2, nullptr);
    }

    // Marks slot 2 connected and owned by g_owner, with an IPv4 owner address.
    static void connectV4(const char* addr)
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, addr, &sa.sin_addr);
        myDevs[2].state = USB_DEV_CONNECTED;
        myDevs[2].owner = &g_owner;
        setOwnerAddress(2, reinterpret_cast<sockaddr*>(&sa));
    }
    static void connectV6(const char* addr)
    {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        inet_pton(AF_INET6, addr, &sa.sin6_addr);
        myDevs[2].state = USB_DEV_CONNECTED;
        myDevs[2].owner = &g_owner;
        setOwnerAddress(2, reinterpret_cast<sockaddr*>(&sa));
    }
    static std::string info(int kind, int size = 128, int* len = nullptr)
    {
        // The buffer starts as "junk", so a call that writes nothing would show. The size passed
        // may be smaller than the buffer, to test the limits.
        char buf[128] = "junk";
        int n = query_usb_device_info(2, kind, buf, size);
        if (len)
            *len = n;
        return buf;
    }
};

struct KindCase {
    int kind;
    const char* text;
};

class DeviceInfoKinds : public DeviceInfo, public ::testing::WithParamInterface<KindCase> {};

TEST_P(DeviceInfoKinds, TextOfAPublishedDevice)
{
    int len = 0;
    EXPECT_EQ(info(GetParam().kind, 128, &len), GetParam().text);
    // The returned length equals the length of the text written.
    EXPECT_EQ(len, int(std::strlen(GetParam().text)));
}

// Kinds 1 to 3 are the stored strings. Kind 4 gives "----" and kind 5 is empty while no owner is
// set. Kinds 6 and 7 are the product and vendor ids, and kinds 0 and 8 fall outside and give the
// error text.
INSTANTIATE_TEST_SUITE_P(usbsrv_device_info, DeviceInfoKinds,
                         ::testing::Values(KindCase{1, "Maker"}, KindCase{2, "Widget"},
                                           KindCase{3, "SN1"}, KindCase{4, "----"}, KindCase{5, ""},
                                           KindCase{6, "0xAB01"}, KindCase{7, "0x1209"},
                                           KindCase{0, "id err !!"}, KindCase{8, "id err !!"}));

TEST_F(DeviceInfo, OwnerAddressOfAConnectedDevice)
{
    connectV4("192.0.2.20");
    EXPECT_EQ(info(4), "192.000.002.020");
    EXPECT_EQ(info(5), "1");
    // With a one-byte buffer, the "1" of kind 5 does not fit and nothing is written.
    EXPECT_EQ(info(5, 1), "");
    connectV6("2001:db8::20");
    EXPECT_EQ(info(4), "2001:db8::20");
}

TEST_F(DeviceInfo, TextsOnlyWhenShorterThanTheBuffer)
{
    std::memset(myDevs[2].manufacturer, 'm', 63);
    myDevs[2].manufacturer[63] = 0;
    int len = -2;
    // The 63-character text is dropped whole when the buffer holds 32, and the length is 0. With
    // 64 bytes it fits along with its NUL.
    EXPECT_EQ(info(1, 32, &len), "");
    EXPECT_EQ(len, 0);
    EXPECT_EQ(info(1, 64).size(), 63u);
    // The error text is cut to the buffer instead: 4 bytes give "id " and a NUL.
    EXPECT_EQ(info(0, 4), "id ");
}

TEST_F(DeviceInfo, InvalidSlotsAndEmptyRecords)
{
    char buf[16];
    EXPECT_EQ(query_usb_device_info(-1, 1, buf, sizeof buf), -1);
    EXPECT_EQ(query_usb_device_info(16, 1, buf, sizeof buf), -1);
    // Slot 5 is in range but was never filled, so it fails just like -1 and 16.
    EXPECT_EQ(query_usb_device_info(5, 1, buf, sizeof buf), -1);
}

TEST_F(DeviceInfo, OwnerRecordNeedsRoomAndAnOwner)
{
    char out[32];
    // Without an owner, nothing is written and 0 is returned.
    EXPECT_EQ(UsbDev::ownerAddress(&myDevs[2], out, sizeof out), 0);
    connectV4("192.0.2.20");
    ASSERT_EQ(UsbDev::ownerAddress(&myDevs[2], out, sizeof out), 9);
    EXPECT_EQ(std::memcmp(out, "\x03\x04\0\0\0\xc0\x00\x02\x14", 9), 0);
    // A buffer of exactly 9 bytes is refused, as is 21 for the 21-byte IPv6 record below. The
    // record needs one byte more than it writes.
    EXPECT_EQ(UsbDev::ownerAddress(&myDevs[2], out, 9), 0);
    connectV6("2001:db8::20");
    EXPECT_EQ(UsbDev::ownerAddress(&myDevs[2], out, 22), 21);
    EXPECT_EQ(UsbDev::ownerAddress(&myDevs[2], out, 21), 0);
    myDevs[2].owner = nullptr;
    EXPECT_EQ(UsbDev::ownerAddress(&myDevs[2], out, sizeof out), 0);
}

struct AccessCase {
    const char* acc;
    const char* ids;
    bool allowed;
};

class PortAccess : public DeviceInfo, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(PortAccess, IdListDecides)
{
    // Port 3 gets the vendor and product ids that slot 2's descriptor holds, so "1209:ab01" names
    // this device.
    paramSet(pk::usb_vendid_, 3, "1209");
    paramSet(pk::usb_prodid_, 3, "ab01");
    paramSet(pk::dsv_accctrl_, 3, GetParam().acc);
    paramSet(pk::dsv_vendprodIDs_, 3, GetParam().ids);
    EXPECT_EQ(portAccessAllowed(2, 3), GetParam().allowed);
    // Slots -1 and 16 and ports 0 and 21 are refused whatever the port settings.
    EXPECT_FALSE(portAccessAllowed(-1, 3));
    EXPECT_FALSE(portAccessAllowed(16, 3));
    EXPECT_FALSE(portAccessAllowed(2, 0));
    EXPECT_FALSE(portAccessAllowed(2, 21));
}

// "---" and "key" allow access with an empty list, and "ids" allows only a listed pair, which may
// sit after others separated by commas. "keyids" refuses with an empty list but allows when the
// pair is listed.
INSTANTIATE_TEST_SUITE_P(usbsrv_port_access, PortAccess,
                         ::testing::Values(AccessCase{"---", "", true}, AccessCase{"key", "", true},
                                           AccessCase{"ids", "1209:ab01", true},
                                           AccessCase{"ids", "0000:0001,1209:ab01", true},
                                           AccessCase{"ids", "1209:ab02", false},
                                           AccessCase{"keyids", "", false},
                                           AccessCase{"keyids", "1209:ab01", true}));

}  // namespace
