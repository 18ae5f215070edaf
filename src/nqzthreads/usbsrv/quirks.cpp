/*
 * Decides whether a device, identified by the vendor and product ids in its cached device
 * descriptor, appears in a fixed table of workaround rows under any of the asked bits.
 */
#include "quirks.h"
#include "byteorder.h"

namespace {
struct QuirkRow {
    uint16_t vendor;
    uint16_t product;   // 0 = any product of the vendor
    uint32_t bits;
};

const QuirkRow kQuirks[] = {
    {0x0C2E, 0x0EC7, 0x2000},
    {0x046D, 0x084B, 0x20000},
    {0x046D, 0x084C, 0x20000},
    {0x028D, 0x094C, 0x20000},
    {0x2457, 0x101E, 0x20000},
    {0x3E1A, 0x0200, 0x120000},
    {0x126F, 0x1165, 0x40000},
    {0x064F, 0x2AF9, 0x140000},
    {0x2BC5, 0x060B, 0x140000},
    {0x054C, 0x0CB2, 0xC0000},
    {0x054C, 0x0D10, 0xC0000},
    {0x1BC0, 0x0000, 0x100000},
    {0x0480, 0x0901, 0x100000},
    {0x04B4, 0x1235, 0x608000},
    {0x110A, 0x1151, 0x3800000},
    {0x0819, 0x0101, 0x2810000},
    {0x088E, 0x5036, 0x82100000},
    {0x0A50, 0x0101, 0x10000},
    {0x0529, 0x0001, 0x4000000},
    {0x0D46, 0x0000, 0x8000000},
    {0x1139, 0x8086, 0x10000000},
    {0x08FD, 0x3201, 0x20000000},
    {0x1B52, 0x2103, 0x40000000},
    {0x0908, 0x0004, 0x4000},
    {0x0720, 0x9002, 0x100000},
    {0x05AC, 0x0000, 0x105800},
    {0x08E2, 0x0004, 0x400},
};

// Offsets of idVendor and idProduct in a device descriptor.
constexpr size_t kIdVendor = 8;
constexpr size_t kIdProduct = 10;
} // namespace

bool hasQuirk(const uint8_t descriptor[kUsbDescriptorSize], uint32_t mask)
{
    if (!descriptor)
        return false;
    // The descriptor stores both ids little-endian.
    uint16_t vendor = getLe16(descriptor + kIdVendor);
    uint16_t product = getLe16(descriptor + kIdProduct);
    // A row matches when it shares at least one bit with mask, so a mask of several bits is true
    // if any of them applies; a row product of 0 matches every product of that vendor.
    for (const QuirkRow& r : kQuirks)
        if ((r.bits & mask) && r.vendor == vendor && (r.product == 0 || r.product == product))
            return true;
    return false;
}
