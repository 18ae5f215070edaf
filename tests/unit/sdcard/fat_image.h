// FAT images made at test time with mkfs.fat, and small readers of their
// raw bytes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "shell.h"

namespace fatimg {

// The tests' shell helpers (tests/support/shell.h).
using th::out;
using th::sh;
// A fresh directory under the test temp dir; removed by the caller's Dir.
struct Dir {
    Dir();
    ~Dir();
    std::string path;
};
// Makes a sparse image of mib MiB with "mkfs.fat <opts>"; false on failure.
bool make(const std::string& image, int mib, const std::string& opts);
std::vector<uint8_t> readAt(const std::string& image, long offset, size_t len);
void writeAt(const std::string& image, long offset, const std::vector<uint8_t>& bytes);
void put16(const std::string& image, long offset, unsigned v);
void put32(const std::string& image, long offset, uint32_t v);
unsigned get16(const std::string& image, long offset);
uint32_t get32(const std::string& image, long offset);
std::string content(const std::string& image);
// A key of `blkid -p -o export`, "" when absent.
std::string blkid(const std::string& image, const std::string& key);
// Root directory entries with the volume attribute (8.3 entries only).
struct Entry {
    long offset;
    std::string name;
    unsigned time, date;
};
std::vector<Entry> volumeEntries(const std::string& image);

}  // namespace fatimg
