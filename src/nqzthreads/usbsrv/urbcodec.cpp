#include "urbcodec.h"
#include "byteorder.h"
#include <cstring>

bool decodeUrbHeader(const uint8_t* p, size_t len, UsbUrbHeader& out)
{
    if (!p || len < kUsbUrbHeaderSize)
        return false;
    out.slot = p[0];
    out.port = p[1];
    out.endpoint = p[2];
    out.type = p[3];
    out.inLength = getBe32(p + 4);
    out.outLength = getBe32(p + 8);
    return true;
}

bool isoDescBytes(uint32_t n, size_t& bytes)
{
    uint64_t b = uint64_t(n) * kUsbIsoDescSize;
    if (b > UINT32_MAX)
        return false;
    bytes = size_t(b);
    return true;
}

bool decodeIsoRequest(const uint8_t* p, size_t len, uint32_t n, usbdevfs_iso_packet_desc* out)
{
    size_t need;
    if (!isoDescBytes(n, need) || len < need || (n && (!p || !out)))
        return false;
    for (uint32_t k = 0; k < n; ++k, p += kUsbIsoDescSize) {
        out[k].status = getLe32(p);
        out[k].length = getLe32(p + 8);
        out[k].actual_length = 0;
    }
    return true;
}

bool decodeSetup(const uint8_t* p, size_t len, UsbSetup& out)
{
    if (!p || len < kUsbSetupSize)
        return false;
    out.bmRequestType = p[0];
    out.bRequest = p[1];
    out.wValue = getBe16(p + 2);
    out.wIndex = getBe16(p + 4);
    out.wLength = getBe16(p + 6);
    return true;
}

size_t buildIsoCompletion(const usbdevfs_iso_packet_desc* packets, uint32_t n, uint8_t* data,
                          size_t dataLen, uint8_t* desc)
{
    size_t from = 0;   // where the kernel put packet k
    size_t to = 0;     // where packet k goes in the compacted block
    for (uint32_t k = 0; k < n; ++k) {
        size_t actual = packets[k].actual_length;
        if (actual > packets[k].length)
            actual = packets[k].length;
        size_t avail = from < dataLen ? dataLen - from : 0;
        if (actual > avail)
            actual = avail;
        if (actual && to != from)
            memmove(data + to, data + from, actual);
        uint8_t* d = desc + size_t(k) * kUsbIsoDescSize;
        putLe32(d, packets[k].status);
        putLe32(d + 4, uint32_t(to));
        putLe32(d + 8, uint32_t(actual));
        putLe32(d + 12, kUsbIsoMarker);
        to += actual;
        from += packets[k].length;
    }
    return to;
}
