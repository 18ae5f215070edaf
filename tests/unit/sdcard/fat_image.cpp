#include "fat_image.h"
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fatimg {

Dir::Dir()
{
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/sdcardXXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (mkdtemp(buf.data()))
        path = buf.data();
}

Dir::~Dir()
{
    if (!path.empty())
        sh("rm -rf '" + path + "'");
}

bool make(const std::string& image, int mib, const std::string& opts)
{
    return sh("rm -f '" + image + "' && truncate -s " + std::to_string(mib) + "M '" + image + "' && mkfs.fat " + opts +
              " '" + image + "' >/dev/null") == 0;
}

std::vector<uint8_t> readAt(const std::string& image, long offset, size_t len)
{
    std::vector<uint8_t> out(len);
    int fd = open(image.c_str(), O_RDONLY);
    if (fd < 0 || pread(fd, out.data(), len, offset) != ssize_t(len))
        out.clear();
    if (fd >= 0)
        close(fd);
    return out;
}

void writeAt(const std::string& image, long offset, const std::vector<uint8_t>& bytes)
{
    int fd = open(image.c_str(), O_WRONLY);
    if (fd >= 0) {
        if (pwrite(fd, bytes.data(), bytes.size(), offset) != ssize_t(bytes.size()))
            perror("pwrite");
        close(fd);
    }
}

void put16(const std::string& image, long offset, unsigned v)
{
    writeAt(image, offset, {uint8_t(v), uint8_t(v >> 8)});
}

void put32(const std::string& image, long offset, uint32_t v)
{
    writeAt(image, offset, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}

unsigned get16(const std::string& image, long offset)
{
    std::vector<uint8_t> b = readAt(image, offset, 2);
    return b.size() == 2 ? unsigned(b[0] | b[1] << 8) : 0;
}

uint32_t get32(const std::string& image, long offset)
{
    return get16(image, offset) | uint32_t(get16(image, offset + 2)) << 16;
}

std::string content(const std::string& image)
{
    std::ifstream in(image, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string blkid(const std::string& image, const std::string& key)
{
    std::istringstream in(out("blkid -p -o export '" + image + "'"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    return "";
}

// The root directory's place from the boot sector, as the FAT layout has it.
std::vector<Entry> volumeEntries(const std::string& image)
{
    unsigned ss = get16(image, 11), spc = readAt(image, 13, 1)[0], reserved = get16(image, 14);
    unsigned fats = readAt(image, 16, 1)[0], rootEntries = get16(image, 17);
    uint32_t fatLen = get16(image, 22) ? get16(image, 22) : get32(image, 36);
    long rootStart = long(reserved + fats * fatLen) * ss;
    long count = rootEntries;
    if (!rootEntries) {
        long dataStart = rootStart;
        rootStart = dataStart + long(get32(image, 44) - 2) * ss * spc;
        count = long(ss) * spc / 32;
    }
    std::vector<Entry> out;
    std::vector<uint8_t> dir = readAt(image, rootStart, size_t(count) * 32);
    for (long i = 0; i < count && !dir.empty(); ++i) {
        const uint8_t* e = dir.data() + i * 32;
        if (e[11] != 0x0f && (e[11] & 0x08) && e[0] && e[0] != 0xe5)
            out.push_back({rootStart + i * 32, std::string(reinterpret_cast<const char*>(e), 11),
                           unsigned(e[22] | e[23] << 8), unsigned(e[24] | e[25] << 8)});
    }
    return out;
}

}  // namespace fatimg
