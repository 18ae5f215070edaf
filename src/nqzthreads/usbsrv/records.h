// Reply payload records and notices of the USB client protocol: device list
// entries, the owner information, the tag list, the connected mask and the
// two notices.
#pragma once
#include "usbproto.h"
#include <sys/socket.h>
#include <cstddef>
#include <cstdint>
#include <vector>

// Writes a 22-byte device list entry: the descriptor's bcdUSB, idVendor,
// idProduct and bcdDevice turned big-endian, its other bytes verbatim.
void encodeDevEntry(const UsbDevEntry& e, uint8_t out[kUsbDevEntrySize]);

// Writes the 3 bytes before n entries: n and 22 × n (big-endian 16 bits).
void encodeDevListHead(uint8_t n, uint8_t out[3]);

// Owner address record: 9 bytes for IPv4 (an IPv4-mapped IPv6 address
// counts as IPv4), 21 for IPv6. Returns the bytes written, 0 for any other
// address family.
constexpr size_t kUsbOwnerRecordMax = 21;
size_t encodeOwnerRecord(const sockaddr* addr, uint8_t out[kUsbOwnerRecordMax]);

// Owner information payload: the big-endian code, then, when owner is given
// and its address can be written, the address record and the owner's user
// name: ownerText up to its first "(" (nothing without one), the record and
// the name together at most 128 bytes. Returns the payload length.
constexpr size_t kUsbOwnerInfoMax = 4 + 128;
size_t encodeOwnerInfo(uint32_t code, const sockaddr* owner, const char* ownerText,
                       uint8_t out[kUsbOwnerInfoMax]);

// Tag list: for each port 1..ports its tag (key = port) and description
// (key = 0xC0 + port), NUL-terminated, leaving out null or empty texts; then
// one 0 byte. tags and descriptions are indexed by port − 1.
constexpr unsigned kUsbTagListPorts = 20;
std::vector<uint8_t> buildTagList(const char* const* tags, const char* const* descriptions,
                                  unsigned ports);

// Connected mask: bit j set when slot j is connected; slots from 32 on
// cannot be shown.
void encodeConnectedMask(const bool* connected, unsigned slots, uint8_t out[4]);

// Writes a notice (header and payload). Returns its size (18 for code 17,
// 24 for code 19), 0 for an unknown code.
constexpr size_t kUsbNoticeMax = kUsbNoticeHeaderSize + 8;
size_t encodeNotice(const UsbNotice& n, uint8_t out[kUsbNoticeMax]);
