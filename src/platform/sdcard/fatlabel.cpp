// FAT volume label writer.
#include "applog.h"
#include "fatlabel.h"
#include "wallclock.h"
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr int kSector = 512;
constexpr size_t kLabelLen = 11;
constexpr uint32_t kMaxCluster = 64 * 1024;  // largest cluster read
constexpr unsigned kFat12Max = 4084;
constexpr unsigned kFat16Max = 65524;
constexpr unsigned kFat32Min = 65525;
constexpr uint8_t kExtSignature = 0x29;
constexpr uint8_t kAttrVolume = 0x08;
constexpr uint8_t kAttrLongName = 0x0f;
constexpr uint32_t kInfoLead = 0x41615252;
constexpr uint32_t kInfoStruct = 0x61417272;
constexpr uint32_t kInfoTrail = 0xaa55;
constexpr size_t kDirEntry = 32;

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) { return get16(p) | uint32_t(get16(p + 2)) << 16; }
void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
void put32(uint8_t* p, uint32_t v) { put16(p, uint16_t(v)); put16(p + 2, uint16_t(v >> 16)); }

struct PendingWrite {
    off_t offset;
    std::vector<uint8_t> data;
};

// The open device with its queue of writes.
class Device {
public:
    explicit Device(const char* path) : fd_(open(path, O_RDWR | O_CLOEXEC)) {}
    ~Device() { if (fd_ >= 0) close(fd_); }
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Reads len bytes at offset with the queued writes laid over them.
    bool read(off_t offset, uint8_t* buf, size_t len) const
    {
        if (offset < 0 || pread(fd_, buf, len, offset) != ssize_t(len))
            return false;
        for (const PendingWrite& w : queue_) {
            off_t from = std::max(offset, w.offset);
            off_t to = std::min(offset + off_t(len), w.offset + off_t(w.data.size()));
            if (from < to)
                std::memcpy(buf + (from - offset), w.data.data() + (from - w.offset), size_t(to - from));
        }
        return true;
    }

    void queue(off_t offset, const uint8_t* data, size_t len)
    {
        queue_.push_back({offset, std::vector<uint8_t>(data, data + len)});
    }

    // Applies the queue in order; false when a write failed.
    bool apply()
    {
        bool all = true;
        for (const PendingWrite& w : queue_) {
            int len = int(w.data.size());
            if (lseek(fd_, w.offset, SEEK_SET) != w.offset) {
                LOGF_ERROR("sdcard", kLogConsole,
                           "Seek to %ld failed: %s\n  Did not write %d bytes.", long(w.offset),
                           strerror(errno), len);
                all = false;
                continue;
            }
            ssize_t n = write(fd_, w.data.data(), w.data.size());
            if (n < 0) {
                LOGF_ERROR("sdcard", kLogConsole, "Writing %d bytes at %ld ret:%d failed:%s", len,
                           long(w.offset), int(n), strerror(errno));
                all = false;
            } else if (n != len) {
                LOGF_ERROR("sdcard", kLogConsole, "Wrote %d bytes instead of %d bytes at %ld.",
                           int(n), len, long(w.offset));
                all = false;
            }
        }
        queue_.clear();
        return all;
    }

    bool closeDevice()
    {
        int fd = fd_;
        fd_ = -1;
        return close(fd) == 0;
    }

private:
    int fd_;
    std::vector<PendingWrite> queue_;
};

// The geometry read from the boot sector.
struct Layout {
    unsigned sectorSize = 0;
    uint32_t clusterSize = 0;
    unsigned reserved = 0;
    unsigned fats = 0;
    unsigned rootEntries = 0;
    uint32_t totalSectors = 0;
    uint32_t fatSectors = 0;
    uint32_t rootCluster = 0;
    unsigned infoSector = 0;
    unsigned backupSector = 0;
    int bits = 0;  // 12, 16 or 32
    off_t rootStart = 0;
    off_t dataStart = 0;
    int64_t clusters = 0;
};

void printDifferences(const uint8_t* boot, const uint8_t* backup)
{
    LOGF_INFO("sdcard", kLogConsole, "There are differences between boot sector and its backup.");
    std::string text = "Differences: (offset:original/backup)\n  ";
    int pos = 2;
    bool first = true;
    for (unsigned i = 0; i < kSector; ++i) {
        if (boot[i] == backup[i])
            continue;
        char item[32];
        int n = snprintf(item, sizeof item, "%s%u:%02x/%02x", first ? "" : ", ", i, boot[i], backup[i]);
        if (pos + n > 78) {
            text += "\n  ";
            pos = 2;
        }
        text += item;
        pos += n;
        first = false;
    }
    LOGF_INFO("sdcard", kLogConsole, "%s\n  Not automatically fixing this.", text.c_str());
}

// The FAT32 information sector: checked, and corrected through the queue.
bool checkInfoSector(Device& dev, const Layout& l)
{
    if (l.infoSector == 0) {
        LOGF_INFO("sdcard", kLogConsole, "No FSINFO sector\n  Not automatically creating it.");
        return true;
    }
    uint8_t info[kSector];
    off_t at = off_t(l.infoSector) * l.sectorSize;
    if (!dev.read(at, info, sizeof info))
        return false;
    bool lead = get32(info) != kInfoLead;
    bool strc = get32(info + 484) != kInfoStruct;
    bool trail = get16(info + 510) != kInfoTrail;
    if (!lead && !strc && !trail)
        return true;
    LOGF_INFO("sdcard", kLogConsole, "FSINFO sector has bad magic number(s):");
    if (lead)
        LOGF_INFO("sdcard", kLogConsole, "  Offset %lu: 0x%08x != expected 0x%08x", 0UL,
                  get32(info), kInfoLead);
    if (strc)
        LOGF_INFO("sdcard", kLogConsole, "  Offset %lu: 0x%08x != expected 0x%08x", 484UL,
                  get32(info + 484), kInfoStruct);
    if (trail)
        LOGF_INFO("sdcard", kLogConsole, "  Offset %lu: 0x%04x != expected 0x%04x", 510UL,
                  unsigned(get16(info + 510)), kInfoTrail);
    LOGF_INFO("sdcard", kLogConsole, "  Auto-correcting it.");
    put32(info, kInfoLead);
    put32(info + 484, kInfoStruct);
    put16(info + 510, uint16_t(kInfoTrail));
    put32(info + 488, 0xffffffffu);  // free clusters unknown
    put32(info + 492, 2);            // next free cluster
    dev.queue(at, info, sizeof info);
    return true;
}

// The checks of a FAT checker; false refuses the file system.
bool checkBootSector(Device& dev, const uint8_t* boot, Layout& l)
{
    l.sectorSize = get16(boot + 11);
    l.clusterSize = uint32_t(l.sectorSize) * boot[13];
    l.reserved = get16(boot + 14);
    l.fats = boot[16];
    l.rootEntries = get16(boot + 17);
    l.totalSectors = get16(boot + 19) ? get16(boot + 19) : get32(boot + 32);
    if (l.sectorSize == 0 || l.sectorSize % kSector != 0 || l.clusterSize == 0 || (l.fats != 1 && l.fats != 2))
        return false;

    // The device must reach the last sector the boot sector claims.
    off_t last = (off_t(l.totalSectors & ~1u) - 1) * off_t(l.sectorSize);
    if (lseek(dev.fd(), last, SEEK_SET) != last)
        return false;
    uint8_t probe[kSector];
    if (read(dev.fd(), probe, sizeof probe) < 0)
        return false;

    uint16_t fat16Len = get16(boot + 22);
    uint32_t fat32Len = get32(boot + 36);
    bool fat32 = fat16Len == 0 && fat32Len != 0;
    l.fatSectors = fat32 ? fat32Len : fat16Len;
    l.rootStart = (off_t(l.reserved) + off_t(l.fats) * l.fatSectors) * l.sectorSize;
    off_t rootSize = (off_t(l.rootEntries) * kDirEntry + l.sectorSize - 1) / l.sectorSize * l.sectorSize;
    l.dataStart = l.rootStart + rootSize;
    off_t total = off_t(l.totalSectors) * l.sectorSize;
    // A data area starting beyond the end is a damaged boot sector.
    if (l.dataStart > total)
        return false;
    l.clusters = (total - l.dataStart) / l.clusterSize;

    if (!fat32) {
        if (l.clusters > kFat16Max)
            return false;
        l.bits = l.clusters <= kFat12Max ? 12 : 16;
    } else {
        l.bits = 32;
        l.rootCluster = get32(boot + 44);
        l.infoSector = get16(boot + 48);
        l.backupSector = get16(boot + 50);
        if (l.rootCluster && l.rootEntries)
            LOGF_WARNING("sdcard", kLogConsole,
                         "Warning: FAT32 root dir is in a cluster chain, but a separate root dir\n"
                         "  area is defined. Cannot fix this easily.");
        else if (!l.rootCluster && !l.rootEntries)
            return false;
        else if (!l.rootCluster)
            LOGF_WARNING("sdcard", kLogConsole,
                         "Warning: FAT32 root dir not in cluster chain! Compatibility mode...");
        if (l.clusters <= kFat16Max)
            LOGF_WARNING(
                "sdcard", kLogConsole,
                "Warning: Filesystem is FAT32 according to fat_length and fat32_length fields,\n"
                "  but has only %lu clusters, less than the required minimum of %d.\n"
                "  This may lead to problems on some systems.",
                (unsigned long)l.clusters, int(kFat32Min));
        if (l.backupSector) {
            uint8_t backup[kSector];
            if (!dev.read(off_t(l.backupSector) * l.sectorSize, backup, sizeof backup))
                return false;
            if (std::memcmp(boot, backup, kSector) != 0)
                printDifferences(boot, backup);
        } else {
            LOGF_WARNING("sdcard", kLogConsole, "There is no backup boot sector.");
            if (l.reserved < 3)
                LOGF_WARNING("sdcard", kLogConsole, "And there is no space for creating one!");
            else
                LOGF_INFO("sdcard", kLogConsole, "  Auto-creating backup boot block.");
        }
        if (!checkInfoSector(dev, l))
            return false;
    }

    int entryBits = l.bits == 32 ? 28 : l.bits;
    int64_t fatEntries = int64_t(l.fatSectors) * l.sectorSize * 8 / entryBits - 2;
    if (fatEntries < l.clusters)
        return false;
    if (!l.rootEntries && !l.rootCluster)
        return false;
    if (l.rootEntries % 16 != 0)
        return false;
    return true;
}

// The boot sector with the label (and a fresh extended record when it had
// none), queued at sector 0 and at the FAT32 backup.
bool queueBootSector(Device& dev, const Layout& l, const char* padded)
{
    uint8_t boot[kSector];
    if (!dev.read(0, boot, sizeof boot))
        return false;
    const int ext = l.bits == 32 ? 66 : 38;
    if (boot[ext] != kExtSignature) {
        boot[ext] = kExtSignature;
        std::memset(boot + ext + 1, 0, 4);
        const char* type = l.bits == 12 ? "FAT12   " : l.bits == 16 ? "FAT16   " : "FAT32   ";
        std::memcpy(boot + ext + 16, type, 8);
    }
    std::memcpy(boot + ext + 5, padded, kLabelLen);
    dev.queue(0, boot, sizeof boot);
    if (l.bits == 32 && l.backupSector)
        dev.queue(off_t(l.backupSector) * l.sectorSize, boot, sizeof boot);
    return true;
}

// Offset of the volume-label entry, else of the first free entry, else -1;
// false on a read error.
bool findLabelEntry(const Device& dev, const Layout& l, off_t* found)
{
    off_t start;
    size_t entries;
    if (l.bits == 32 && l.rootCluster) {
        start = l.dataStart + (off_t(l.rootCluster) - 2) * l.clusterSize;
        entries = std::min(l.clusterSize, kMaxCluster) / kDirEntry;
    } else {
        start = l.rootStart;
        entries = l.rootEntries;
    }
    off_t freeEntry = -1;
    std::vector<uint8_t> chunk(l.sectorSize);
    const size_t perChunk = l.sectorSize / kDirEntry;
    for (size_t i = 0; i < entries; i += perChunk) {
        off_t at = start + off_t(i * kDirEntry);
        if (!dev.read(at, chunk.data(), chunk.size()))
            return false;
        for (size_t j = 0; j < perChunk && i + j < entries; ++j) {
            const uint8_t* e = chunk.data() + j * kDirEntry;
            uint8_t attr = e[11];
            if (attr == kAttrLongName)
                continue;
            if ((attr & kAttrVolume) && isprint(e[0])) {
                *found = at + off_t(j * kDirEntry);
                return true;
            }
            if (e[0] == 0 && attr == 0 && freeEntry < 0)
                freeEntry = at + off_t(j * kDirEntry);
        }
    }
    *found = freeEntry;
    return true;
}

bool queueLabelEntry(Device& dev, const Layout& l, const char* padded)
{
    off_t at;
    if (!findLabelEntry(dev, l, &at))
        return false;
    if (at < 0)
        return true;  // no room: the boot sector alone carries the label
    uint8_t e[kDirEntry];
    if (!dev.read(at, e, sizeof e))
        return false;
    if (e[0] == 0)
        std::memset(e, 0, sizeof e);
    std::memcpy(e, padded, kLabelLen);
    e[11] = kAttrVolume;
    struct tm tm {};
    wallLocalNow(&tm);
    put16(e + 22, uint16_t(tm.tm_sec / 2 + tm.tm_min * 32 + tm.tm_hour * 2048));
    put16(e + 24, uint16_t((tm.tm_year + 1900 - 1980) * 512 + (tm.tm_mon + 1) * 32 + tm.tm_mday));
    dev.queue(at, e, sizeof e);
    return true;
}

}  // namespace

bool fatLabel(const char* device, const char* label)
{
    if (std::strlen(label) > kLabelLen) {
        LOGF_ERROR("sdcard", kLogConsole, "makelabel: labels can be no longer than 11 characters");
        fflush(stdout);
        return false;
    }
    Device dev(device);
    if (!dev.ok())
        return false;
    uint8_t boot[kSector];
    Layout l;
    bool ok = dev.read(0, boot, sizeof boot) && checkBootSector(dev, boot, l);
    char padded[kLabelLen + 1];
    snprintf(padded, sizeof padded, "%-11s", label);
    ok = ok && queueBootSector(dev, l, padded) && queueLabelEntry(dev, l, padded);
    if (ok)
        ok = dev.apply();
    fflush(stdout);
    return dev.closeDevice() && ok;
}
