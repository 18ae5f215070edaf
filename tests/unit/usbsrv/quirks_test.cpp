/*
 * Checks hasQuirk against a table of vendor and product ids with their expected workaround bits.
 * Desc builds a descriptor for an id pair by writing the ids low byte first into bytes 8 to 11,
 * and the tests query hasQuirk with single bits or with every bit set. Rows with product 0 apply
 * to every product of their vendor: they are probed with an arbitrary product, and WorkaroundApple
 * repeats this for one vendor across the product range. Product rows must not match other
 * products, and an all-zero descriptor or byte-swapped ids must match nothing.
 */
#include "quirks.h"
#include <gtest/gtest.h>

namespace {

// A cached device descriptor with the given ids (USB byte order).
struct Desc {
    // Only bytes 8 to 11 differ between descriptors; the bytes after the listed ones start at
    // zero.
    uint8_t b[kUsbDescriptorSize] = {18, 1, 0x00, 0x02, 0, 0, 0, 64};
    Desc(uint16_t vendor, uint16_t product)
    {
        // Low byte first: vendor 0x0C2E stores b[8]=0x2E and b[9]=0x0C.
        b[8] = uint8_t(vendor);
        b[9] = uint8_t(vendor >> 8);
        b[10] = uint8_t(product);
        b[11] = uint8_t(product >> 8);
    }
};

// bits is the whole mask expected for the pair; product 0 marks a row meant for every product of
// the vendor.
struct Row {
    uint16_t vendor;
    uint16_t product;
    uint32_t bits;
};

// The device table as the product documents it.
const Row kRows[] = {
    {0x0C2E, 0x0EC7, 0x2000},     {0x046D, 0x084B, 0x20000},    {0x046D, 0x084C, 0x20000},
    {0x028D, 0x094C, 0x20000},    {0x2457, 0x101E, 0x20000},    {0x3E1A, 0x0200, 0x120000},
    {0x126F, 0x1165, 0x40000},    {0x064F, 0x2AF9, 0x140000},   {0x2BC5, 0x060B, 0x140000},
    {0x054C, 0x0CB2, 0xC0000},    {0x054C, 0x0D10, 0xC0000},    {0x1BC0, 0, 0x100000},
    {0x0480, 0x0901, 0x100000},   {0x04B4, 0x1235, 0x608000},   {0x110A, 0x1151, 0x3800000},
    {0x0819, 0x0101, 0x2810000},  {0x088E, 0x5036, 0x82100000}, {0x0A50, 0x0101, 0x10000},
    {0x0529, 0x0001, 0x4000000},  {0x0D46, 0, 0x8000000},       {0x1139, 0x8086, 0x10000000},
    {0x08FD, 0x3201, 0x20000000}, {0x1B52, 0x2103, 0x40000000}, {0x0908, 0x0004, 0x4000},
    {0x0720, 0x9002, 0x100000},   {0x05AC, 0, 0x105800},        {0x08E2, 0x0004, 0x400},
};

class WorkaroundRow : public ::testing::TestWithParam<Row> {};

// Each bit of the row is found, one at a time, and no other bit is.
TEST_P(WorkaroundRow, BitsOfTheRowOnly)
{
    const Row& r = GetParam();
    // A product-0 row must match any product, so it is probed with 0x1234 rather than with 0.
    Desc d(r.vendor, r.product ? r.product : 0x1234);
    // Querying one bit at a time checks both directions: for bits 0x120000 only masks 0x20000 and
    // 0x100000 may report true.
    for (int bit = 0; bit < 32; ++bit) {
        uint32_t mask = 1u << bit;
        EXPECT_EQ(hasQuirk(d.b, mask), (r.bits & mask) != 0) << std::hex << mask;
    }
}

// Names come out as v046d_p084b, or v1bc0_p0000 for a vendor-wide row; the id pairs in the table
// are distinct, so the names are too.
INSTANTIATE_TEST_SUITE_P(Table, WorkaroundRow, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) {
                             char name[32];
                             snprintf(name, sizeof name, "v%04x_p%04x", i.param.vendor,
                                      i.param.product);
                             return std::string(name);
                         });

struct AppleCase {
    uint32_t mask;
    bool expect;
};

class WorkaroundApple : public ::testing::TestWithParam<AppleCase> {};

TEST_P(WorkaroundApple, AnyProduct)
{
    // The two ends of the product range and one value between them.
    for (uint16_t product : {0x0000, 0x12A8, 0xFFFF})
        EXPECT_EQ(hasQuirk(Desc(0x05AC, product).b, GetParam().mask), GetParam().expect) << product;
}

INSTANTIATE_TEST_SUITE_P(Bits, WorkaroundApple,
                         ::testing::Values(AppleCase{0x100000, true}, AppleCase{0x4000, true},
                                           AppleCase{0x1000, true}, AppleCase{0x800, true},
                                           AppleCase{0x8000, false}, AppleCase{0x400, false}));

// A product row does not match another product of its vendor.
TEST(Workaround, ProductRowLeavesOtherProductsOfItsVendor)
{
    for (const Row& r : kRows) {
        if (r.product == 0)
            continue;
        // Flipping the top bit gives a product the row does not list, and with every mask bit set
        // any match fails the test. This holds only because no vendor in the table has both a
        // product row and a vendor-wide row.
        uint16_t other = uint16_t(r.product ^ 0x8000);
        EXPECT_FALSE(hasQuirk(Desc(r.vendor, other).b, 0xFFFFFFFF)) << std::hex << r.vendor;
    }
}

TEST(Workaround, UncachedDescriptorMatchesNothing)
{
    // Even with all 32 mask bits requested, a descriptor with zero ids reports nothing.
    uint8_t zero[kUsbDescriptorSize] = {};
    EXPECT_FALSE(hasQuirk(zero, 0xFFFFFFFF));
}

// The ids are read little-endian from the descriptor: swapped bytes name
// another device.
TEST(Workaround, IdsAreReadInUsbOrder)
{
    // Desc stores b[8]=0x05 and b[9]=0xAC, which read high byte first would give 0x05AC, the
    // vendor-wide row. A false result therefore shows that the low byte is read first.
    Desc swapped(0xAC05, 0);
    EXPECT_FALSE(hasQuirk(swapped.b, 0xFFFFFFFF));
    EXPECT_TRUE(hasQuirk(Desc(0x0C2E, 0x0EC7).b, 0x2000));
    EXPECT_FALSE(hasQuirk(Desc(0x2E0C, 0xC70E).b, 0x2000));
}

} // namespace
