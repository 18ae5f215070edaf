// sim_direct: the simulated USB host driven in-process through the usbfs
// seam with the USB server's pattern (64 KiB pieces; one IN piece in flight,
// several OUT pieces in flight), unthrottled and with the bus held to the
// USB 2.0 high-speed bulk rate. Prints MB/s (10^6 bytes per second), and
// the round trip of an 8-byte interrupt IN whose report is always ready
// (submit to reap; the bus polls the endpoint once per microframe).
//
//   sim_direct [--seconds N] [--throttled-seconds N] [--out-depth N]
#include "paths.h"
#include "sim_usbhost.h"
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kPiece = 64 * 1024;
constexpr double kHighSpeedBulk = 13.0 * 512 * 8000;  // bytes per second

using Clock = std::chrono::steady_clock;

struct Piece {
    std::vector<unsigned char> buf;
    usbdevfs_urb urb{};
};

// Moves data for the given time with depth pieces in flight; bytes per second.
double run(UsbDeviceFile& f, unsigned char ep, int depth, double seconds)
{
    std::vector<Piece> pieces(static_cast<size_t>(depth));
    for (Piece& p : pieces) {
        p.buf.assign(kPiece, 0x5A);
        p.urb.type = USBDEVFS_URB_TYPE_BULK;
        p.urb.endpoint = ep;
        p.urb.buffer = p.buf.data();
        p.urb.buffer_length = kPiece;
        if (f.submitUrb(&p.urb) != 0)
            return -1;
    }
    long long bytes = 0;
    auto t0 = Clock::now();
    auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    int inFlight = depth;
    bool stopping = false;
    while (inFlight > 0) {
        pollfd p{f.pollFd(), POLLOUT, 0};
        if (::poll(&p, 1, 5000) != 1)
            return -1;
        usbdevfs_urb* u = nullptr;
        while (f.reapUrbNdelay(&u) == 0) {
            --inFlight;
            if (u->status != 0)
                return -1;
            if (!stopping)
                bytes += u->actual_length;
            stopping = stopping || Clock::now() >= end;
            if (!stopping) {
                if (f.submitUrb(u) != 0)
                    return -1;
                ++inFlight;
            }
        }
    }
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    // Pieces still in flight at the end are not counted; nor is their time
    // beyond the end, which is at most one piece's worth.
    double counted = std::min(took, seconds);
    return static_cast<double>(bytes) / (counted > 0 ? counted : 1);
}

// Round trips of one interrupt IN URB, submitted again as soon as it is
// reaped; the sorted times in microseconds, or empty on a failure.
std::vector<double> interruptRtt(UsbDeviceFile& f, double seconds)
{
    std::vector<double> us;
    unsigned char buf[8];
    usbdevfs_urb urb{};
    urb.type = USBDEVFS_URB_TYPE_INTERRUPT;
    urb.endpoint = 0x83;
    urb.buffer = buf;
    urb.buffer_length = sizeof buf;
    auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        auto t0 = Clock::now();
        if (f.submitUrb(&urb) != 0)
            return {};
        pollfd p{f.pollFd(), POLLOUT, 0};
        usbdevfs_urb* u = nullptr;
        if (::poll(&p, 1, 5000) != 1 || f.reapUrbNdelay(&u) != 0 || u != &urb || urb.status != 0)
            return {};
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    return us;
}

int vendorMode(UsbDeviceFile& f, int mode)
{
    usbdevfs_ctrltransfer ct{0x40, 2, static_cast<uint16_t>(mode), 0, 0, 1000, nullptr};
    return f.control(&ct);
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = 3, throttledSeconds = 10;
    int outDepth = 4;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds"))
            seconds = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--throttled-seconds"))
            throttledSeconds = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--out-depth"))
            outDepth = std::atoi(argv[i + 1]);
    }
    if (seconds <= 0 || throttledSeconds <= 0 || outDepth < 1 || outDepth > 64) {
        std::fprintf(stderr, "usage: %s [--seconds N] [--throttled-seconds N] [--out-depth N]\n",
                     argv[0]);
        return 2;
    }

    char tmpl[] = "/tmp/simdirect.XXXXXX";
    if (!::mkdtemp(tmpl))
        return 1;
    std::string root = tmpl;
    ::setenv("APPLIANCE_ROOT", root.c_str(), 1);
    reloadApplianceRoot();
    int rc = 0;
    {
        SimUsbHost host;
        std::unique_ptr<UsbDeviceFile> f;
        std::string r = host.command("plug id=a model=loop bus=1 devpath=1.1 period=0");
        int devnum = r.compare(0, 10, "ok devnum=") == 0 ? std::atoi(r.c_str() + 10) : -1;
        if (!host.prepare() || devnum < 0 || host.makeNode(1, devnum, 189, 0) != 0 ||
            host.open(1, devnum, O_RDWR, &f) != 0) {
            std::fprintf(stderr, "sim_direct: cannot set up the device: %s\n", r.c_str());
            rc = 1;
        } else {
            std::printf("sim_direct: %u cores, build %s, %d KiB pieces, OUT depth %d\n",
                        std::thread::hardware_concurrency(), BENCH_BUILD_KIND, kPiece / 1024,
                        outDepth);
            struct Pass {
                const char* name;
                unsigned char ep;
                int mode;  // loop device: 1 source, 2 sink
                int depth;
            } passes[] = {{"in ", 0x81, 1, 1}, {"out", 0x01, 2, outDepth}};
            std::vector<double> rtt = interruptRtt(*f, std::min(seconds, 3.0));
            if (rtt.empty()) {
                std::fprintf(stderr, "sim_direct: interrupt transfer failed\n");
                rc = 1;
            } else {
                std::printf("int rtt: p50 %.0f us p95 %.0f us p99 %.0f us, %zu transfers\n",
                            rtt[rtt.size() / 2], rtt[rtt.size() * 95 / 100], rtt[rtt.size() * 99 / 100],
                            rtt.size());
            }
            for (int throttled = 0; throttled < 2 && rc == 0; ++throttled) {
                if (throttled)
                    host.command("throttle bus=1 rate=high");
                for (const Pass& p : passes) {
                    if (vendorMode(*f, p.mode) != 0) {
                        rc = 1;
                        break;
                    }
                    double rate = run(*f, p.ep, p.depth, throttled ? throttledSeconds : seconds);
                    if (rate < 0) {
                        std::fprintf(stderr, "sim_direct: transfer failed\n");
                        rc = 1;
                        break;
                    }
                    if (throttled)
                        std::printf("%s throttled to %.3f MB/s: %9.3f MB/s (%+.2f %%) over %.0f s\n",
                                    p.name, kHighSpeedBulk / 1e6, rate / 1e6,
                                    (rate / kHighSpeedBulk - 1) * 100, throttledSeconds);
                    else
                        std::printf("%s unthrottled: %9.1f MB/s over %.0f s\n", p.name, rate / 1e6,
                                    seconds);
                    std::fflush(stdout);
                }
            }
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return rc;
}
