// Physical ports by product, devpath numbers and the USB id list lookup.
#include "hotplug.h"
#include "product.h"
#include <gtest/gtest.h>
#include <cstring>
#include <string>

namespace {

// One mapping: model, hardware major, bus, devpath text split into up to three levels, the
// device's sysfs path, the product's physical port count and the expected 1-based port, or -1
// where the placement maps to no port.
struct PortCase {
    const char* name;
    int model, hw, bus;
    const char* devpath;
    const char* sysfs;
    int ports;
    int expected;
};

// Two sysfs paths. For model 305 with hw 4 the result depends on the path ("1" gives 2 under kPci
// but -1 under kPlain), so the mapping reads the path for that model.
const char* kPlain = "/sys/devices/platform/ehci/usb1/1-1";
const char* kPci = "/sys/devices/pci0000:00/0000:00:01.0/usb1/1-1";

class PhysicalPortTest : public ::testing::TestWithParam<PortCase> {};

TEST_P(PhysicalPortTest, Maps)
{
    const PortCase& c = GetParam();
    int l0, l1, l2;
    // Fills all three levels before physicalPort reads them; the parsing rules are pinned by the
    // Devpath test below.
    devpathNumbers(c.devpath, &l0, &l1, &l2);
    EXPECT_EQ(physicalPort(c.model, c.hw, c.bus, l0, l1, l2, c.sysfs, c.ports), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    usb_hotplug, PhysicalPortTest,
    ::testing::Values(
        PortCase{"m271_l1_1", 271, 1, 1, "1.1", kPlain, 2, 1},
        PortCase{"m283_l1_2", 283, 1, 1, "1.2", kPlain, 2, 2},
        PortCase{"m271_l1_3_none", 271, 1, 1, "1.3", kPlain, 20, -1},
        PortCase{"m271_l1_0_none", 271, 1, 1, "1", kPlain, 20, -1},
        PortCase{"m278_1_1", 278, 1, 1, "1.1", kPlain, 20, 1},
        PortCase{"m278_2_3", 278, 1, 1, "2.3", kPlain, 20, 8},
        PortCase{"m278_5_1_above_20", 278, 1, 1, "5.1", kPlain, 20, -1},
        PortCase{"m278_2_3_above_count", 278, 1, 1, "2.3", kPlain, 4, -1},
        PortCase{"m282_l1_6", 282, 1, 1, "1.6", kPlain, 20, 6},
        PortCase{"m282_l1_7_l2_2", 282, 1, 1, "1.7.2", kPlain, 20, 8},
        PortCase{"m287_bus2", 287, 1, 2, "1", kPlain, 2, 1},
        PortCase{"m287_bus4", 287, 1, 4, "1", kPlain, 2, 2},
        PortCase{"m287_bus5_none", 287, 1, 5, "1", kPlain, 2, -1},
        PortCase{"m315_bus3", 315, 1, 3, "1", kPlain, 2, 2},
        PortCase{"m288_bus1_l1_3", 288, 1, 1, "1.3", kPlain, 20, 3},
        PortCase{"m288_l1_4_none", 288, 1, 1, "1.4", kPlain, 20, -1},
        PortCase{"m288_bus3_none", 288, 1, 3, "1.1", kPlain, 20, -1},
        PortCase{"m294_bus1_l1_4", 294, 1, 1, "1.4", kPlain, 8, 4},
        PortCase{"m294_bus1_l1_5_none", 294, 1, 1, "1.5", kPlain, 8, -1},
        PortCase{"m294_bus3_1_2", 294, 1, 3, "1.2", kPlain, 8, 6},
        PortCase{"m294_bus3_1_5_none", 294, 1, 3, "1.5", kPlain, 8, -1},
        PortCase{"m294_bus4_none", 294, 1, 4, "1.1", kPlain, 8, -1},
        PortCase{"m295_bus2_l1_7", 295, 1, 2, "1.7", kPlain, 20, 7},
        PortCase{"m295_l1_8_none", 295, 1, 1, "1.8", kPlain, 20, -1},
        PortCase{"m295_bus3_l1_5", 295, 1, 3, "1.5", kPlain, 20, 10},
        PortCase{"m295_bus3_6_3", 295, 1, 3, "1.6.3", kPlain, 20, 13},
        PortCase{"m295_bus3_7_5", 295, 1, 3, "1.7.5", kPlain, 20, 20},
        PortCase{"m295_bus3_6_0", 295, 1, 3, "1.6", kPlain, 20, 10},
        PortCase{"m295_bus3_7_6_above_20", 295, 1, 3, "1.7.6", kPlain, 20, -1},
        PortCase{"m295_bus4_none", 295, 1, 4, "1.1", kPlain, 20, -1},
        PortCase{"m296_bus1", 296, 1, 1, "3", kPlain, 5, 3},
        PortCase{"m296_bus3_none", 296, 1, 3, "3", kPlain, 5, -1},
        PortCase{"m297_l0", 297, 1, 1, "2.4", kPlain, 4, 2},
        PortCase{"m317_l0", 317, 1, 1, "1", kPlain, 1, 1},
        PortCase{"m303_hw4_bus1", 303, 4, 1, "1", kPlain, 1, 1},
        PortCase{"m303_hw4_bus3_none", 303, 4, 3, "1", kPlain, 1, -1},
        PortCase{"m304_hw1_bus3", 304, 1, 3, "1", kPlain, 1, 1},
        PortCase{"m304_hw1_bus1_none", 304, 1, 1, "1", kPlain, 1, -1},
        PortCase{"m305_hw1_pci", 305, 1, 1, "2", kPci, 2, 2},
        PortCase{"m305_hw4_pci_l0_1", 305, 4, 1, "1", kPci, 2, 2},
        PortCase{"m305_hw4_pci_l0_2", 305, 4, 1, "2", kPci, 2, 1},
        PortCase{"m305_hw4_bus1_none", 305, 4, 1, "1", kPlain, 2, -1},
        PortCase{"m306_hw4_bus2", 306, 4, 2, "1", kPlain, 2, 1},
        PortCase{"m1001_hw1_bus2", 1001, 1, 2, "1", kPlain, 2, 1},
        PortCase{"m305_hw3_bus3", 305, 3, 3, "1", kPci, 2, 2},
        PortCase{"m1000_hw3_bus1", 1000, 3, 1, "1", kPlain, 2, 1},
        PortCase{"m307_bus1_l1_2", 307, 1, 1, "1.2", kPlain, 4, 2},
        PortCase{"m307_bus3_none", 307, 1, 3, "1.2", kPlain, 4, -1},
        PortCase{"unknown_model", 999, 1, 1, "1.1", kPlain, 20, -1}),
    [](const ::testing::TestParamInfo<PortCase>& i) { return std::string(i.param.name); });

TEST(usb_hotplug_Devpath, Numbers)
{
    struct {
        const char* text;
        int l0, l1, l2;
    } cases[] = {{"1.4.2", 1, 4, 2}, {"1", 1, 0, 0}, {"", 0, 0, 0},        {"12.3", 12, 3, 0},
                 {"1..2", 1, 0, 0},  {"1.4.2.7", 1, 4, 2}, {"x.1", 0, 0, 0}};
    for (const auto& c : cases) {
        // Outputs start at -1, so the test proves every output is written, even for empty input.
        int a = -1, b = -1, d = -1;
        devpathNumbers(c.text, &a, &b, &d);
        EXPECT_EQ(a, c.l0) << c.text;
        EXPECT_EQ(b, c.l1) << c.text;
        EXPECT_EQ(d, c.l2) << c.text;
    }
}

TEST(usb_hotplug_Devpath, SimulatedPlacementReachesEveryPort)
{
    // product_params is global state read by placeOnPort; it is restored at the end so later tests
    // see the original product.
    ProductParams saved = product_params;
    struct {
        int model, hw, ports;
    } products[] = {{294, 1, 8}, {295, 1, 20}, {278, 1, 20}, {287, 1, 2}, {305, 4, 1}};
    for (const auto& p : products) {
        product_params.hw_project = uint32_t(p.model);
        product_params.hw_major = uint32_t(p.hw);
        product_params.usb_ports_phy = uint32_t(p.ports);
        // Round trip for each port 1..ports: placeOnPort yields a bus and devpath, and parsing
        // these and mapping them back with physicalPort must return the same port.
        for (int port = 1; port <= p.ports; ++port) {
            int bus = 0;
            std::string devpath;
            ASSERT_TRUE(placeOnPort(port, &bus, &devpath)) << p.model << " port " << port;
            int l0, l1, l2;
            devpathNumbers(devpath.c_str(), &l0, &l1, &l2);
            EXPECT_EQ(physicalPort(p.model, p.hw, bus, l0, l1, l2, "/sys/devices/simhcd", p.ports), port);
        }
        int bus;
        std::string devpath;
        // One past the last port has no placement.
        EXPECT_FALSE(placeOnPort(p.ports + 1, &bus, &devpath));
    }
    product_params = saved;
}

// Vendor and product ids, the names already held (as read from the device) before the lookup, and
// the names expected after it.
struct IdCase {
    const char* name;
    int vendor, product;
    const char* manuIn;
    const char* prodIn;
    const char* manu;
    const char* prod;
};

class UsbIdsTest : public ::testing::TestWithParam<IdCase> {};

TEST_P(UsbIdsTest, Names)
{
    const IdCase& c = GetParam();
    char manu[64], prod[64];
    // The input names are short enough for the 64-byte buffers, which lookupUsbIds edits in place.
    std::strcpy(manu, c.manuIn);
    std::strcpy(prod, c.prodIn);
    // The fixture path is joined to the build-time source directory by string literal
    // concatenation.
    lookupUsbIds(APPLIANCE_SOURCE_DIR "/tests/fixtures/usb/usb.ids", c.vendor, c.product, manu, prod);
    EXPECT_STREQ(manu, c.manu);
    EXPECT_STREQ(prod, c.prod);
}

INSTANTIATE_TEST_SUITE_P(
    usb_hotplug, UsbIdsTest,
    ::testing::Values(IdCase{"vendor_and_product", 0x1209, 0x0001, "", "", "Generic", "pid.codes Test PID"},
                      IdCase{"subsystem_line_skipped", 0x1209, 0x0002, "", "", "Generic",
                             "pid.codes Test PID 2"},
                      IdCase{"vendor_replaces_sysfs", 0xabcd, 0x9999, "Acme", "Thing", "Fixture Vendor",
                             "Thing"},
                      IdCase{"product_of_next_vendor_not_taken", 0x1209, 0x1234, "", "", "Generic", ""},
                      IdCase{"unknown_vendor", 0x5555, 0x0001, "", "Thing", "", "Thing"},
                      IdCase{"last_vendor", 0xabcd, 0x1234, "", "", "Fixture Vendor", "Fixture Gadget"}),
    [](const ::testing::TestParamInfo<IdCase>& i) { return std::string(i.param.name); });

TEST(usb_hotplug_UsbIds, MissingFileRenamesNothing)
{
    // With no id file, whatever the buffers held stays, including an empty product.
    char manu[64] = "A", prod[64] = "";
    lookupUsbIds("/nonexistent/usb.ids", 0x1209, 1, manu, prod);
    EXPECT_STREQ(manu, "A");
    EXPECT_STREQ(prod, "");
}

}  // namespace
