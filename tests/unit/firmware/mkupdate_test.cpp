// The update-file maker's output, read by the table with zlib as the
// checksum oracle, and accepted by the product's own checks.
#include "fw_fixture.h"

#include <gtest/gtest.h>
#include <zlib.h>

using namespace fwtest;

namespace {

using MkUpdate = UpdateRoot;

uint32_t be(const std::string& b, size_t at)
{
    return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
           uint8_t(b[at + 3]);
}

TEST_F(MkUpdate, FileFromTheMakerPassesTheProductsChecks)
{
    std::string path = make("u.bin", {"--type", "RTFS", "--version", "20.1.17", "--compat", "287:2.3", "--compat",
                                      "295:1.0", "--payload-size", "100000"});
    const std::string b = readAll(path);
    ASSERT_EQ(b.size(), 128u + 100000u);
    EXPECT_EQ(b.substr(0, 8), "NQDFRTFS");
    EXPECT_EQ(be(b, 12), 100000u);
    const uLong z = crc32(0xFFFFFFFFul, reinterpret_cast<const Bytef*>(b.data() + 128), 100000) ^ 0xFFFFFFFFul;
    EXPECT_EQ(be(b, 8), uint32_t(z));
    EXPECT_EQ(b.substr(32, 4), std::string("\x14\x01\x00\x11", 4));
    EXPECT_EQ(b.substr(68, 8), std::string("\x1F\x01\x00\x23\x27\x01\x00\x10", 8));
    EXPECT_EQ(b.substr(76), std::string(52, '\0') + b.substr(128)) << "unused words are zero";

    int fd = openRead(path);
    EXPECT_EQ(Flasher::precheck(fd), 0);
    UpdateHeader h;
    std::memcpy(&h, b.data(), sizeof h);
    char text[256];
    EXPECT_EQ(Flasher::checkCompat(h, text, sizeof text), 0);
    close(fd);
}

TEST_F(MkUpdate, ZeroPatternIsSparseAndChecksummed)
{
    std::string path = make("z.bin", {"--compat", "295:1.0", "--payload-size", "8388608", "--pattern", "zero"});
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 128 + 8388608);
    const std::string b = readAll(path);
    const std::string zeros(8388608, '\0');
    EXPECT_TRUE(b.compare(128, std::string::npos, zeros) == 0);
    const uLong z = crc32(0xFFFFFFFFul, reinterpret_cast<const Bytef*>(zeros.data()), uInt(zeros.size())) ^ 0xFFFFFFFFul;
    EXPECT_EQ(be(b, 8), uint32_t(z));
}

}  // namespace
