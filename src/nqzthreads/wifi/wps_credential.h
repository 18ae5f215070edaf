// The WPS credential the supplicant hands over in "WPS-CRED-RECEIVED": the
// Credential attribute (0x100E with its 4-byte header) as hexadecimal
// text, decoded into the kept record. Pure function on outside bytes.
#pragma once
#include <cstddef>
#include <cstdint>

struct WpsCredential {
    uint8_t ssid[32];
    uint32_t ssid_len;
    uint16_t auth_type;   // 0x0001 open, 0x0002 WPA-PSK, 0x0004 shared, 0x0008 WPA, 0x0010 WPA2, 0x0020 WPA2-PSK
    uint16_t encr_type;   // 0x0001 none, 0x0002 WEP, 0x0004 TKIP, 0x0008 AES
    uint8_t key_idx;
    uint8_t key[64];
    uint32_t key_len;
    uint8_t mac_addr[6];
};

namespace wps {

// Decodes the event's hexadecimal text (blanks and a line end around it
// allowed). False, with out unspecified, for a credential that cannot be
// fetched: bad hex, not a Credential attribute, an attribute running past
// its container, a missing SSID, Authentication Type, Encryption Type,
// Network Key or MAC Address, or one of a wrong size (SSID over 32, key
// over 64 bytes). The Network Key Index is optional (0 when absent).
bool decodeCredential(const char* text, size_t length, WpsCredential& out);

}  // namespace wps
