// Figures of the firmware update for the target's owners:
//  - checksum throughput of the table routine against zlib's crc32;
//  - time to write a 30 MiB image to a disk-backed file and to tmpfs, as
//    the update writes it (O_DSYNC, a synchronous write per 16 KiB chunk)
//    and, for comparison only, with one fsync after the image and one after
//    the boot-status word.
//
//   flash_update [disk-dir]     (default /var/tmp; tmpfs is /dev/shm)
#include "fileutil.h"
#include "flash_device.h"
#include "flasher.h"
#include "image_writer.h"
#include "paths.h"
#include "update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

constexpr uint32_t kImage = 30u << 20;

void checksumFigures()
{
    std::vector<uint8_t> data(64u << 20);
    uint32_t x = 12345;
    for (uint8_t& b : data) {
        x = x * 1103515245 + 12345;
        b = uint8_t(x >> 16);
    }
    double best[2] = {1e9, 1e9};
    uint32_t results[2] = {};
    for (int round = 0; round < 3; ++round) {
        auto t0 = Clock::now();
        results[0] = updateChecksum(0, data.data(), data.size());
        best[0] = std::min(best[0], seconds(t0));
        t0 = Clock::now();
        results[1] = uint32_t(crc32(0xFFFFFFFFul, data.data(), uInt(data.size())) ^ 0xFFFFFFFFul);
        best[1] = std::min(best[1], seconds(t0));
    }
    const double mb = double(data.size()) / 1e6;
    std::printf("checksum  table %8.1f MB/s   zlib %8.1f MB/s   zlib is %.1f times as fast   %s\n", mb / best[0], mb / best[1],
                best[0] / best[1], results[0] == results[1] ? "same result" : "RESULTS DIFFER");
}

// An update file of the image size in dir; its descriptor and header.
int makeUpdate(const std::string& dir, UpdateHeader* h)
{
    *h = UpdateHeader(kUpdateMagic, kTypeRtfs);
    writeBe32(h->length, kImage);
    const std::string path = dir + "/bench-update.bin";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    unlink(path.c_str());
    std::vector<uint8_t> chunk(1 << 20, 0xA5);
    bool ok = writeAll(fd, h, sizeof *h);
    for (uint32_t i = 0; ok && i < kImage / chunk.size(); ++i)
        ok = writeAll(fd, chunk.data(), chunk.size());
    if (!ok || fsync(fd) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The comparison order: plain writes, fsync after the image, the word,
// fsync again.
bool writeWithTwoSyncs(int fd, const UpdateHeader& h, unsigned char* buf)
{
    const uint64_t total = uint64_t(h.payloadLength()) + kUpdateHeaderSize;
    if (lseek(fd, 0, SEEK_SET) != 0)
        return false;
    int dev = openFlashDevice(kImageDevice, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (dev < 0)
        return false;
    uint8_t erased[4];
    writeBe32(erased, BS_ERASED);
    bool ok = writeAll(dev, erased, 4);
    for (uint64_t left = total; ok && left > 0;) {
        size_t n = size_t(std::min<uint64_t>(left, kUpdateChunk));
        ok = readFull(fd, buf, n) && writeAll(dev, buf, n);
        left -= n;
    }
    ok = ok && fsync(dev) == 0 && writeBootWord(dev, BS_UPDATE) && fsync(dev) == 0;
    return close(dev) == 0 && ok;
}

void writeFigures(const char* label, const std::string& dir)
{
    const std::string root = dir + "/flash-bench." + std::to_string(getpid());
    mkdir(root.c_str(), 0755);
    mkdir((root + "/dev").c_str(), 0755);
    setenv("APPLIANCE_ROOT", root.c_str(), 1);
    reloadApplianceRoot();
    UpdateHeader h;
    int fd = makeUpdate(root, &h);
    if (fd < 0) {
        std::printf("%-5s %s: no room for the update file\n", label, dir.c_str());
        return;
    }
    std::vector<unsigned char> buf(kUpdateChunk);
    auto t0 = Clock::now();
    // The product's writer prints its two lines; keep them out of the table.
    std::fflush(stdout);
    int saved = dup(1);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 1);
    const int r = writeSystemImage(fd, h, buf.data(), buf.size());
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(null);
    const double dsync = seconds(t0);
    t0 = Clock::now();
    const bool twoSyncs = writeWithTwoSyncs(fd, h, buf.data());
    const double fsyncs = seconds(t0);
    close(fd);
    std::printf("%-5s 30 MiB  O_DSYNC per 16 KiB %7.3f s (%6.1f MB/s)%s   fsync after image and word %7.3f s "
                "(%6.1f MB/s)%s   ratio %.1f   (%s)\n",
                label, dsync, 31.457 / dsync, r == kUpdRestart ? "" : " FAILED", fsyncs, 31.457 / fsyncs,
                twoSyncs ? "" : " FAILED", dsync / fsyncs, dir.c_str());
    unlink((root + "/dev/mtdblock1").c_str());
    rmdir((root + "/dev").c_str());
    rmdir(root.c_str());
}
}  // namespace

int main(int argc, char** argv)
{
    checksumFigures();
    writeFigures("disk", argc > 1 ? argv[1] : "/var/tmp");
    writeFigures("tmpfs", "/dev/shm");
    return 0;
}
