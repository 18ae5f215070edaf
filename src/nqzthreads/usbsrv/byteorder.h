// Big- and little-endian field access on unaligned wire bytes.
#pragma once
#include <cstdint>

inline uint16_t getBe16(const uint8_t* p)
{
    // Bytes 0x12 0x34 give 0x1234; the cast keeps the low 16 bits of the promoted int.
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t getBe24(const uint8_t* p)
{
    // Only the low 24 bits are set: 0x01 0x02 0x03 give 0x010203.
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}
inline uint32_t getBe32(const uint8_t* p)
{
    // Each byte is widened to uint32_t before its shift, so a first byte of 0x80 or more cannot
    // overflow a signed int.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint16_t getLe16(const uint8_t* p)
{
    // Least significant byte first: 0x34 0x12 give 0x1234.
    return static_cast<uint16_t>(p[1] << 8 | p[0]);
}
inline uint32_t getLe32(const uint8_t* p)
{
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}
inline void putBe16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void putBe24(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 16);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v);
}
inline void putBe32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline void putLe32(uint8_t* p, uint32_t v)
{
    // Least significant byte first: 0x11223344 is stored as 44 33 22 11.
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
