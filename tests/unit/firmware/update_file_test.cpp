// The update file's header fields, compatibility words and checksum.
#include "update.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// zlib's CRC-32 without its two inversions: the checksum of update files.
uint32_t oracle(const std::vector<uint8_t>& data)
{
    // zlib answers 0 for a null buffer whatever the start value.
    const Bytef* p = data.empty() ? reinterpret_cast<const Bytef*>("") : data.data();
    // zlib inverts the start value on entry and the result on exit. Passing 0xFFFFFFFF and xoring
    // the result cancels both, so the register starts at 0 and is returned uninverted.
    return uint32_t(crc32(0xFFFFFFFFul, p, uInt(data.size())) ^ 0xFFFFFFFFul);
}

TEST(UpdateFile, ChecksumOfAbcIsTheKnownVector)
{
    // A fixed value for three bytes, pinned independently of zlib.
    EXPECT_EQ(updateChecksum(0, "abc", 3), 0xCA6598D0u);
}

TEST(UpdateFile, ChecksumAgreesWithZlibOverChunksOfAnyLength)
{
    // The byte pattern i*131 + (i>>9), cut to 8 bits, keeps the large sample from repeating with a
    // short period.
    std::vector<uint8_t> data(70000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 131 + (i >> 9));
    const std::vector<uint8_t> samples[] = {{}, {0x00}, {0xff}, {0x00, 0x00, 0x00, 0x00},
                                            {0x80, 0x01, 0xfe, 0x7f, 0x55}, data};
    for (const std::vector<uint8_t>& s : samples) {
        EXPECT_EQ(updateChecksum(0, s.data(), s.size()), oracle(s)) << s.size() << " bytes";
        // Split anywhere, the running value gives the same result.
        size_t cut = s.size() / 3;
        uint32_t c = updateChecksum(0, s.data(), cut);
        EXPECT_EQ(updateChecksum(c, s.data() + cut, s.size() - cut), oracle(s));
    }
}

// Layout: magic 0-3 and type 4-7; checksum 8-11 and length 12-15, both big-endian; major 32 and
// minor 33; patch 34-35 big-endian (0x0102 = 258). Compatibility words start at 68, 4 bytes each,
// little-endian.
TEST(UpdateFile, FieldsAreReadFromTheirOffsets)
{
    uint8_t raw[128] = {'N', 'Q', 'D', 'F', 'R', 'T', 'F', 'S', 0xCA, 0x65, 0x98, 0xD0, 0xFF, 0xFF, 0xFF, 0x80};
    raw[32] = 20;
    raw[33] = 1;
    raw[34] = 0x01;
    raw[35] = 0x02;
    const uint8_t w0[] = {0x27, 0x01, 0x00, 0x10}, w14[] = {0x1F, 0x01, 0x00, 0x23};
    std::memcpy(raw + 68, w0, 4);
    // Word 14 fills bytes 124-127, the end of the header, so index 15 lies beyond it and is
    // expected to read 0.
    std::memcpy(raw + 124, w14, 4);
    UpdateHeader h;
    std::memcpy(&h, raw, sizeof raw);
    EXPECT_TRUE(isUpdateFile(h));
    EXPECT_EQ(h.typeWord(), kTypeRtfs);
    EXPECT_EQ(h.checksumWord(), 0xCA6598D0u);
    EXPECT_EQ(h.payloadLength(), 0xFFFFFF80u);
    EXPECT_EQ(h.major, 20);
    EXPECT_EQ(h.minor, 1);
    EXPECT_EQ(h.patchLevel(), 258);
    EXPECT_EQ(h.compatWord(0), 0x10000127u);
    EXPECT_EQ(h.compatWord(14), 0x2300011Fu);
    EXPECT_EQ(h.compatWord(15), 0u);
}

// The default constructor zeroes all 128 bytes, so it fails isUpdateFile. The two-argument one
// fills only the first 8 bytes, the type "fw" padded with zeros.
TEST(UpdateFile, ConstructorClearsAndStoresMagicAndTypeBigEndian)
{
    UpdateHeader empty;
    EXPECT_FALSE(isUpdateFile(empty));
    const uint8_t zeros[128] = {};
    EXPECT_EQ(std::memcmp(&empty, zeros, 128), 0);
    UpdateHeader h(kUpdateMagic, kTypeFw);
    EXPECT_TRUE(isUpdateFile(h));
    EXPECT_EQ(std::memcmp(h.type, "fw\0\0", 4), 0);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t*>(&h) + 8, zeros, 120), 0);
}

// Compatibility words to store from word 0 on, the identity to ask about and the expected answer.
struct CompatCase {
    const char* name;
    std::vector<uint32_t> words;  // from word 0 on
    uint32_t product;
    uint8_t hardware;
    bool compatible;
};

class UpdateFileCompat : public ::testing::TestWithParam<CompatCase> {};

TEST_P(UpdateFileCompat, OneWordMustNameProductAndHardware)
{
    const CompatCase& c = GetParam();
    UpdateHeader h(kUpdateMagic, kTypeRtfs);
    // Each word is stored little-endian at 4*i, as FieldsAreReadFromTheirOffsets reads it back.
    for (size_t i = 0; i < c.words.size(); ++i)
        for (int b = 0; b < 4; ++b)
            h.compat[4 * i + b] = uint8_t(c.words[i] >> (8 * b));
    // In these rows 0x10000127 names product 295 (0x127) with hardware 0x10 in the top byte.
    // Changing either part, as in OtherHardware and OtherProduct, no longer matches.
    EXPECT_EQ(h.isCompatible(c.product, c.hardware), c.compatible);
}

// A match in word 14, after thirteen zero words, still counts. A product and a hardware split over
// two words do not. Zero words never match even a zero identity.
INSTANTIATE_TEST_SUITE_P(
    Words, UpdateFileCompat,
    ::testing::Values(CompatCase{"FirstWord", {0x10000127}, 295, 0x10, true},
                      CompatCase{"LastWord", std::vector<uint32_t>(14, 0x1000011F), 295, 0x10, false},
                      CompatCase{"FifteenthWord", {0x1000011F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10000127},
                                 295, 0x10, true},
                      CompatCase{"OtherHardware", {0x11000127}, 295, 0x10, false},
                      CompatCase{"OtherProduct", {0x1000011F}, 295, 0x10, false},
                      CompatCase{"ProductAndHardwareFromDifferentWords", {0x10000128, 0x20000127}, 295, 0x10,
                                 false},
                      CompatCase{"ZeroedIdentityMatchesNoUnusedWord", {0x10000127}, 0, 0, false},
                      CompatCase{"NoWordsAtAll", {}, 0, 0, false}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
