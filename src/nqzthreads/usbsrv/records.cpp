/*
 * Writes the reply payloads and notices of the USB client protocol into caller buffers, multi-byte
 * numbers big-endian. encodeOwnerInfo builds on encodeOwnerRecord, which lays addresses out
 * through putAddress; the tag list grows in a vector through appendText; the other encoders stand
 * alone.
 */
#include "records.h"
#include "byteorder.h"
#include <netinet/in.h>
#include <cstring>

namespace {
// Descriptor fields that the entry carries big-endian: their byte offsets.
const size_t kSwappedFields[] = {2, 8, 10, 12};

constexpr uint8_t kOwnerIpv4 = 3;
constexpr uint8_t kOwnerIpv6 = 4;
constexpr size_t kOwnerNameRoom = 128;
constexpr uint8_t kDescriptionKey = 0xC0;
constexpr unsigned kMaskSlots = 32;
constexpr uint8_t kNotice19Mark = 0x13;

struct NoticeRow {
    uint32_t code;
    uint32_t length;
};
// Payload length of each notice code encodeNotice accepts.
const NoticeRow kNotices[] = {
    {usbNoticeTaken, 2},
    {usbNoticeDisconnect, 8},
};

// Layout: kind, address length, three zero bytes, then the address; 9 bytes for IPv4, 21 for IPv6.
size_t putAddress(uint8_t kind, const uint8_t* addr, uint8_t len, uint8_t* out)
{
    out[0] = kind;
    out[1] = len;
    out[2] = out[3] = out[4] = 0;
    memcpy(out + 5, addr, len);
    return 5 + size_t(len);
}

// Example: key 2 with "ab" appends 02 61 62 00; a null or empty text appends nothing, not even the
// key.
void appendText(std::vector<uint8_t>& v, uint8_t key, const char* text)
{
    if (!text || !*text)
        return;
    v.push_back(key);
    v.insert(v.end(), text, text + strlen(text) + 1);
}
} // namespace

void encodeDevEntry(const UsbDevEntry& e, uint8_t out[kUsbDevEntrySize])
{
    out[0] = e.slot;
    out[1] = e.port;
    out[2] = e.speed;
    out[3] = e.access;
    uint8_t* d = out + 4;
    memcpy(d, e.descriptor, kUsbDescriptorSize);
    // The descriptor is copied verbatim first, then the four 16-bit fields are rewritten in place;
    // little-endian 6D 04 becomes 04 6D.
    for (size_t off : kSwappedFields)
        putBe16(d + off, getLe16(e.descriptor + off));
}

void encodeDevListHead(uint8_t n, uint8_t out[3])
{
    out[0] = n;
    putBe16(out + 1, uint16_t(kUsbDevEntrySize * n));
}

size_t encodeOwnerRecord(const sockaddr* addr, uint8_t out[kUsbOwnerRecordMax])
{
    if (!addr)
        return 0;
    if (addr->sa_family == AF_INET) {
        sockaddr_in sin;
        // Copying into a local struct avoids reading through a differently typed pointer; addr
        // must hold at least that struct's size.
        memcpy(&sin, addr, sizeof sin);
        return putAddress(kOwnerIpv4, reinterpret_cast<const uint8_t*>(&sin.sin_addr), 4, out);
    }
    if (addr->sa_family == AF_INET6) {
        sockaddr_in6 sin6;
        memcpy(&sin6, addr, sizeof sin6);
        const uint8_t* a = sin6.sin6_addr.s6_addr;
        // An IPv4-mapped IPv6 address is written as IPv4 from its last four bytes.
        if (IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr))
            return putAddress(kOwnerIpv4, a + 12, 4, out);
        return putAddress(kOwnerIpv6, a, 16, out);
    }
    return 0;
}

size_t encodeOwnerInfo(uint32_t code, const sockaddr* owner, const char* ownerText,
                       uint8_t out[kUsbOwnerInfoMax])
{
    putBe32(out, code);
    size_t rec = encodeOwnerRecord(owner, out + 4);
    if (!rec)
        return 4;
    size_t name = 0;
    const char* paren = ownerText ? strchr(ownerText, '(') : nullptr;
    if (paren)
        name = size_t(paren - ownerText);
    // Example: for "user (host)" the name is the 5 bytes "user " with the space; after a 9-byte
    // IPv4 record the name is capped at 119 bytes, after IPv6 at 107.
    if (name > kOwnerNameRoom - rec)
        name = kOwnerNameRoom - rec;
    memcpy(out + 4 + rec, ownerText ? ownerText : "", name);
    return 4 + rec + name;
}

std::vector<uint8_t> buildTagList(const char* const* tags, const char* const* descriptions,
                                  unsigned ports)
{
    std::vector<uint8_t> v;
    // At most 20 ports, so keys run 1 to 20 and 0xC1 to 0xD4; tags and descriptions each need an
    // entry per port counted.
    if (ports > kUsbTagListPorts)
        ports = kUsbTagListPorts;
    for (unsigned port = 1; port <= ports; ++port) {
        appendText(v, uint8_t(port), tags ? tags[port - 1] : nullptr);
        appendText(v, uint8_t(kDescriptionKey + port),
                   descriptions ? descriptions[port - 1] : nullptr);
    }
    v.push_back(0);
    return v;
}

void encodeConnectedMask(const bool* connected, unsigned slots, uint8_t out[4])
{
    uint32_t mask = 0;
    // connected needs min(slots, 32) entries; slot 5 connected alone gives 00 00 00 20.
    for (unsigned j = 0; j < slots && j < kMaskSlots; ++j)
        if (connected[j])
            mask |= 1u << j;
    putBe32(out, mask);
}

size_t encodeNotice(const UsbNotice& n, uint8_t out[kUsbNoticeMax])
{
    const NoticeRow* row = nullptr;
    for (const NoticeRow& r : kNotices)
        if (r.code == n.code)
            row = &r;
    // Unknown code: nothing is written and 0 is returned.
    if (!row)
        return 0;
    putBe32(out, 1);
    putBe32(out + 4, n.code);
    putBe32(out + 8, 0);
    putBe32(out + 12, row->length);
    uint8_t* p = out + kUsbNoticeHeaderSize;
    p[0] = n.slot;
    p[1] = n.port;
    if (n.code == usbNoticeDisconnect) {
        p[2] = n.kind;
        p[3] = kNotice19Mark;
        // Seconds are sent only for the key-expiry kind, 0 for any other.
        putBe32(p + 4, n.kind == usbDiscKeyExpires ? n.seconds : 0);
    }
    return kUsbNoticeHeaderSize + row->length;
}
