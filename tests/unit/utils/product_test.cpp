/*
 * Checks how readProductParams parses the key=value text at /proc/product_params under a TempRoot
 * into the global product_params record, and how mtdPartition and productSerialText read from that
 * record afterwards. Each test writes its text through load, which replaces the file and parses it
 * again, so a later load in the same test sees only its own text. The tests pin down the parsing
 * rules: ports counted from device_types, later lines overriding earlier ones, MAC bytes at every
 * third character, overlong lines cut, a last line without line feed, and garbage giving zero. A
 * parameterised suite reads each model's fixture and checks its identity fields.
 */
#include "product.h"
#include "temp_root.h"
#include <gtest/gtest.h>
#include <cstring>
#include <string>

namespace {

// Reads a model's fixture from the source tree; the argument is a file name such as "295" or
// "305-hw3", not a number.
std::string fixture(const std::string& model)
{
    return TempRoot::readFile(std::string(APPLIANCE_SOURCE_DIR) + "/tests/fixtures/product/" + model);
}

// Writes the text as the appliance's /proc/product_params and parses it; the result is
// readProductParams' success flag, so callers assert it before they look at fields.
bool load(const TempRoot& root, const std::string& text)
{
    root.write("/proc/product_params", text);
    return readProductParams();
}

}  // namespace

TEST(ProductIdentity, MissingFileLeavesZeroedRecord)
{
    TempRoot root;
    // A nonzero value is stored first, so the memcmp below shows that a failed read clears the
    // whole record instead of leaving earlier values.
    product_params.hw_project = 99;
    EXPECT_FALSE(readProductParams());
    ProductParams zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&product_params, &zero, sizeof zero), 0);
    // With no record read, partition 0 is not found either, even when both outputs are null.
    EXPECT_FALSE(mtdPartition(0, nullptr, nullptr, 0));
}

TEST(ProductIdentity, DeviceTypesCountPortsAndOrderDecidesPrinterPorts)
{
    TempRoot root;
    // Four 'U' among five characters give four USB ports, and device_types also sets
    // printer_ports, here to 5, replacing the 9 read on the line before it.
    ASSERT_TRUE(load(root, "printer_ports=9\ndevice_types=UUUUP\n"));
    EXPECT_EQ(product_params.usb_port_count, 4);
    EXPECT_EQ(product_params.printer_ports, 5);
    EXPECT_STREQ(product_params.device_types, "UUUUP");

    // With the same keys in the other order the explicit 9 comes last and stays, so the later line
    // wins.
    ASSERT_TRUE(load(root, "device_types=UUUUP\nprinter_ports=9\n"));
    EXPECT_EQ(product_params.usb_port_count, 4);
    EXPECT_EQ(product_params.printer_ports, 9);
}

TEST(ProductIdentity, MacIsReadAtEveryThirdCharacter)
{
    TempRoot root;
    // Bytes are taken from every third character whatever the separator, so '-' and ':' read
    // alike; six bytes fill the first six of eight and the rest stay zero.
    ASSERT_TRUE(load(root, "ethaddr0=02-4E-51-0a:bb:0c\n"));
    const uint8_t want[8] = {0x02, 0x4e, 0x51, 0x0a, 0xbb, 0x0c, 0, 0};
    EXPECT_EQ(std::memcmp(product_params.ethaddr0, want, 8), 0);

    // The key may stand anywhere before the '='; eight bytes at most.
    ASSERT_TRUE(load(root, "my_ethaddr0=01:02:03:04:05:06:07:08:09\n"));
    const uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(std::memcmp(product_params.ethaddr0, eight, 8), 0);

    // Garbage stops the bytes where it starts.
    ASSERT_TRUE(load(root, "ethaddr0=02:zz:03\n"));
    EXPECT_EQ(product_params.ethaddr0[0], 0x02);
    EXPECT_EQ(product_params.ethaddr0[1], 0);
    // The valid "03" after the garbage is not read either: byte 2 stays zero.
    EXPECT_EQ(product_params.ethaddr0[2], 0);
}

TEST(ProductIdentity, SerialTextOfTheParts)
{
    TempRoot root;
    ASSERT_TRUE(load(root, "hw_project=295\nyear=2024\nmonth=7\nserial_no=106\n"));
    char buf[32];
    // The serial joins hw_project, the four-digit year, the two-digit month and the five-digit
    // serial: 295 + 2024 + 07 + 00106 gives 14 characters, and the return is that length without
    // the terminator.
    EXPECT_EQ(productSerialText(buf, sizeof buf), 14);
    EXPECT_STREQ(buf, "29520240700106");
}

TEST(ProductIdentity, OverlongLineIsCutAndItsRestIsNotALine)
{
    TempRoot root;
    // The 1024th character onwards would read as "hw_project=7" if the
    // rest of the line were taken as a line of its own.
    std::string name(1023 - std::strlen("product_name="), 'n');
    // The name fills the line up to character 1023, so "hw_project=7" begins at the 1024th
    // character, and the 900 'x' carry the line far past the limit.
    std::string text = "product_name=" + name + "hw_project=7" + std::string(900, 'x') + "\n" +
                       "hw_major=3\n";
    ASSERT_TRUE(load(root, text));
    // hw_project stays 0, so the cut-off rest was dropped, while the next real line still parses.
    EXPECT_EQ(product_params.hw_project, 0u);
    EXPECT_EQ(product_params.hw_major, 3u);
    // The 1010-character name is stored cut to 127 characters.
    EXPECT_EQ(std::strlen(product_params.product_name), 127u);
}

TEST(ProductIdentity, LastLineWithoutLineFeedIsTakenWhole)
{
    TempRoot root;
    // The final line has no line feed, yet its whole value reaches default_name.
    ASSERT_TRUE(load(root, "hw_major=2\ndefault_name=US-no-lf"));
    EXPECT_EQ(product_params.hw_major, 2u);
    EXPECT_STREQ(product_params.default_name, "US-no-lf");
}

TEST(ProductIdentity, GarbageLinesGiveZeroFields)
{
    TempRoot root;
    // A line without '=', one with nothing before '=', a non-number, an empty value, a blank line
    // and a line of only '=' are all accepted and leave the fields zero.
    ASSERT_TRUE(load(root, "hw_project\n=5\nhw_minor=abc\nyear=\n\n==\n"));
    EXPECT_EQ(product_params.hw_project, 0u);
    EXPECT_EQ(product_params.hw_minor, 0u);
    EXPECT_EQ(product_params.year, 0u);
}

TEST(ProductIdentity, FlashPartitions)
{
    TempRoot root;
    // The 295 fixture carries the flash table; sizes come back in kilobytes, so 0x01e00000 bytes
    // gives 30720.
    ASSERT_TRUE(load(root, fixture("295")));
    uint32_t kb = 0;
    char name[16];
    ASSERT_TRUE(mtdPartition(2, &kb, name, sizeof name));
    EXPECT_EQ(kb, 0x01e00000u >> 10);
    EXPECT_STREQ(name, "firmware");
    // A 4-byte name buffer receives three characters and a terminator, here "boo".
    ASSERT_TRUE(mtdPartition(1, &kb, name, 4));
    EXPECT_STREQ(name, "boo");
    // Only indices 0 to 2 exist in this table; 3 and -1 both give false.
    EXPECT_FALSE(mtdPartition(3, &kb, name, sizeof name));
    EXPECT_FALSE(mtdPartition(-1, &kb, name, sizeof name));
}

// Expected identity of one fixture: its file name, hw_project, hw_major and USB port count.
struct ModelCase {
    const char* file;
    uint32_t project;
    uint32_t major;
    int usbPorts;
};

// Makes gtest show a failing case by its fixture name instead of raw bytes.
void PrintTo(const ModelCase& c, std::ostream* os)
{
    *os << c.file;
}

class ProductIdentityModels : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ProductIdentityModels, FixtureFileReadsAsItsModel)
{
    const ModelCase& c = GetParam();
    TempRoot root;
    ASSERT_TRUE(load(root, fixture(c.file)));
    EXPECT_EQ(product_params.hw_project, c.project);
    EXPECT_EQ(product_params.hw_major, c.major);
    EXPECT_EQ(product_params.usb_port_count, c.usbPorts);
    // usb_ports_phy must agree with the counted usb_port_count for every fixture.
    EXPECT_EQ(product_params.usb_ports_phy, (uint32_t)c.usbPorts);
    // Every fixture must also carry a nonzero last MAC byte, a serial number, a default name and
    // at least partition 0.
    EXPECT_NE(product_params.ethaddr0[5], 0);
    EXPECT_NE(product_params.serial_no, 0u);
    EXPECT_NE(product_params.default_name[0], 0);
    EXPECT_TRUE(mtdPartition(0, nullptr, nullptr, 0));
}

INSTANTIATE_TEST_SUITE_P(, ProductIdentityModels,
                         ::testing::Values(ModelCase{"267", 267, 1, 8}, ModelCase{"271", 271, 1, 4},
                                           ModelCase{"278", 278, 2, 8}, ModelCase{"283", 283, 1, 0},
                                           ModelCase{"287", 287, 1, 4}, ModelCase{"294", 294, 1, 8},
                                           ModelCase{"295", 295, 1, 20}, ModelCase{"296", 296, 1, 2},
                                           ModelCase{"305", 305, 2, 4},
                                           ModelCase{"305-hw3", 305, 3, 4},
                                           ModelCase{"306", 306, 1, 4}, ModelCase{"307", 307, 1, 4},
                                           ModelCase{"315", 315, 1, 2}, ModelCase{"317", 317, 1, 2},
                                           ModelCase{"1000", 1000, 1, 2}),
                         [](const ::testing::TestParamInfo<ModelCase>& i) {
                             std::string n = i.param.file;
                             // The '-' to '_' rewrite and the model_ prefix give valid test names:
                             // "305-hw3" becomes model_305_hw3.
                             for (char& ch : n)
                                 if (ch == '-')
                                     ch = '_';
                             return "model_" + n;
                         });
