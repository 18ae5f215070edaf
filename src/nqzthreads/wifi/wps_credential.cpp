#include "wps_credential.h"
#include "strutil.h"

#include <cstring>
#include <vector>

namespace wps {
namespace {

bool blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == 0; }

unsigned be16(const uint8_t* p) { return unsigned(p[0]) << 8 | p[1]; }

constexpr unsigned kCredential = 0x100E, kSsid = 0x1045, kAuthType = 0x1003, kEncrType = 0x100F,
                   kKeyIndex = 0x1028, kKey = 0x1027, kMac = 0x1020;

}  // namespace

bool decodeCredential(const char* text, size_t length, WpsCredential& out)
{
    size_t a = 0, b = length;
    while (a < b && blank(text[a]))
        ++a;
    while (b > a && blank(text[b - 1]))
        --b;
    if ((b - a) % 2 || b == a)
        return false;
    std::vector<uint8_t> bytes;
    bytes.reserve((b - a) / 2);
    for (size_t i = a; i < b; i += 2) {
        const int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes.push_back(uint8_t(hi << 4 | lo));
    }
    if (bytes.size() < 4 || be16(&bytes[0]) != kCredential)
        return false;
    const size_t end = 4 + be16(&bytes[2]);
    if (end > bytes.size())
        return false;
    std::memset(&out, 0, sizeof out);
    bool ssid = false, auth = false, encr = false, key = false, mac = false;
    for (size_t p = 4; p < end;) {
        if (p + 4 > end)
            return false;
        const unsigned type = be16(&bytes[p]), n = be16(&bytes[p + 2]);
        const uint8_t* v = &bytes[p + 4];
        if (p + 4 + n > end)
            return false;
        switch (type) {
        case kSsid:
            if (n > sizeof out.ssid)
                return false;
            std::memcpy(out.ssid, v, n);
            out.ssid_len = n;
            ssid = true;
            break;
        case kAuthType:
            if (n != 2)
                return false;
            out.auth_type = uint16_t(be16(v));
            auth = true;
            break;
        case kEncrType:
            if (n != 2)
                return false;
            out.encr_type = uint16_t(be16(v));
            encr = true;
            break;
        case kKeyIndex:
            if (n != 1)
                return false;
            out.key_idx = v[0];
            break;
        case kKey:
            if (n > sizeof out.key)
                return false;
            std::memcpy(out.key, v, n);
            out.key_len = n;
            key = true;
            break;
        case kMac:
            if (n != 6)
                return false;
            std::memcpy(out.mac_addr, v, 6);
            mac = true;
            break;
        default:
            break;
        }
        p += 4 + n;
    }
    return ssid && auth && encr && key && mac;
}

}  // namespace wps
