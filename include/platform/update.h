// Library: platform.
//
// The firmware update file and the boot-status words of the flash devices.
//
// An update file is a 128-byte header followed by the payload (the system
// image). Multi-byte fields are big-endian except the compatibility words,
// which are little-endian. The header is kept as raw bytes, so any 128 bytes
// read from a file are a valid object; the accessors decode the fields.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t kUpdateHeaderSize = 128;
constexpr int kUpdateCompatWords = 15;

// Boot-status word at offset 0 of "/dev/mtdblock0" and "/dev/mtdblock1"
// (4 bytes, big-endian), read by the boot loader.
enum : uint32_t {
    BS_ERASED = 0xFFFFFFFF,
    BS_FAIL = 0xA0FFFF00,
    BS_UPDATE = 0xA0FFFFF0,
    BS_OK = 0xA0FFF000,
    BS_BACKUP = 0xA0FF0000,
};

// File type words (the four type bytes read big-endian).
enum : uint32_t {
    kUpdateMagic = 0x4E514446,  // "NQDF"
    kTypeRtfs = 0x52544653,     // "RTFS": system image
    kTypeFw = 0x66770000,       // "fw": known, always refused
    kTypeSw = 0x73770000,       // "sw": known, always refused
};

struct UpdateHeader {
    uint8_t magic[4];
    uint8_t type[4];
    uint8_t checksum[4];  // CRC of the payload, big-endian
    uint8_t length[4];    // payload bytes, big-endian
    uint8_t unused1[16];
    uint8_t major;
    uint8_t minor;
    uint8_t patch[2];     // big-endian
    uint8_t unused2[32];
    uint8_t compat[4 * kUpdateCompatWords];  // little-endian words

    // All bytes zero; magic and type stored big-endian when given.
    UpdateHeader();
    UpdateHeader(uint32_t magicWord, uint32_t typeWord);

    uint32_t magicWord() const;
    uint32_t typeWord() const;
    uint32_t checksumWord() const;
    uint32_t payloadLength() const;
    int patchLevel() const;
    // Compatibility word i (0..14): bits 0-23 product id, bits 24-31
    // hardware byte (major * 16 + minor).
    uint32_t compatWord(int i) const;
    // True when a word names this product and hardware byte. A word of
    // zero (an unused entry) never matches, not even a zeroed identity.
    bool isCompatible(uint32_t product, uint8_t hardware) const;
};
static_assert(sizeof(UpdateHeader) == kUpdateHeaderSize, "the header is 128 bytes");

// True when the header starts with "NQDF".
bool isUpdateFile(const UpdateHeader& h);

// Running checksum of update payloads: reflected CRC-32 (polynomial
// 0xEDB88320) started by the caller (0 for a whole payload), no inversion.
uint32_t updateChecksum(uint32_t crc, const void* data, size_t size);

// Big-endian 32-bit words of the boot status and the header.
uint32_t readBe32(const uint8_t* p);
void writeBe32(uint8_t* p, uint32_t v);
