// The update file's header and its checksum.
#include "update.h"
#include "fileutil.h"

#include <cstring>

uint32_t readBe32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void writeBe32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

UpdateHeader::UpdateHeader()
{
    std::memset(static_cast<void*>(this), 0, sizeof *this);
}

UpdateHeader::UpdateHeader(uint32_t magicWord, uint32_t typeWord) : UpdateHeader()
{
    writeBe32(magic, magicWord);
    writeBe32(type, typeWord);
}

uint32_t UpdateHeader::magicWord() const
{
    return readBe32(magic);
}

uint32_t UpdateHeader::typeWord() const
{
    return readBe32(type);
}

uint32_t UpdateHeader::checksumWord() const
{
    return readBe32(checksum);
}

uint32_t UpdateHeader::payloadLength() const
{
    return readBe32(length);
}

int UpdateHeader::patchLevel() const
{
    return patch[0] << 8 | patch[1];
}

uint32_t UpdateHeader::compatWord(int i) const
{
    if (i < 0 || i >= kUpdateCompatWords)
        return 0;
    const uint8_t* p = compat + 4 * i;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool UpdateHeader::isCompatible(uint32_t product, uint8_t hardware) const
{
    for (int i = 0; i < kUpdateCompatWords; ++i) {
        uint32_t w = compatWord(i);
        if (w != 0 && (w & 0xffffff) == (product & 0xffffff) && (w >> 24) == hardware)
            return true;
    }
    return false;
}

bool isUpdateFile(const UpdateHeader& h)
{
    return std::memcmp(h.magic, "NQDF", 4) == 0;
}

uint32_t updateChecksum(uint32_t crc, const void* data, size_t size)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i)
        crc = crc32tab[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return crc;
}
