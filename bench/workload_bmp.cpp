// Time of one 768 x 128 workload picture, RLE4 and uncompressed, against
// copying the ring alone. Usage: workload_bmp [picture path]
// The picture of a moving history is left at the path (default
// /tmp/workload-bench.bmp) for a look at it.
#include "bmp_image.h"
#include "load_history.h"
#include "param_access.h"

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

namespace {
int64_t fakeTicks = 0;
int64_t ticks() { return fakeTicks; }

template <typename F>
double perCallUs(int n, F f)
{
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i)
        f();
    std::chrono::duration<double, std::micro> d = std::chrono::steady_clock::now() - t0;
    return d.count() / n;
}
}  // namespace

int main(int argc, char** argv)
{
    std::string path = argc > 1 ? argv[1] : "/tmp/workload-bench.bmp";
    std::string stat = path + ".stat", mem = path + ".meminfo";
    setLoadTickSource(ticks);
    setLoadProcFiles(stat.c_str(), mem.c_str());
    paramSet(pk::deltaload, "1h");
    long long busy0 = 1000, idle0 = 1000, busy1 = 1000, idle1 = 1000;
    for (int i = 0; i <= kLoadSlots; ++i) {
        // Per sample of 100 ticks: CPU 0 between 5 and 45 % busy, CPU 1 a
        // burst every 100 samples.
        int b0 = 5 + (i * 3) % 40, b1 = (i % 100) < 15 ? 80 : 10;
        busy0 += b0, idle0 += 100 - b0, busy1 += b1, idle1 += 100 - b1;
        std::ofstream(stat) << "cpu0 " << busy0 << " 0 0 " << idle0 << " 0 0 0\ncpu1 " << busy1 << " 0 0 "
                            << idle1 << " 0 0 0\n";
        std::ofstream(mem) << "MemTotal: 4096 kB\nMemFree: " << 2000 - 4 * (i % 200)
                           << " kB\nMemAvailable: 0 kB\nBuffers: 0 kB\nCached: " << 600 + 2 * (i % 150)
                           << " kB\n";
        fakeTicks += 100;
        usbDtaIN = 1024 * ((i % 200) < 40 ? 30 : 2);
        usbDtaOUT = 1024 * ((i % 200) < 40 ? 12 : 1);
        sampleLoad();
    }
    ::unlink(stat.c_str());
    ::unlink(mem.c_str());

    const int n = 200;
    LoadRing ring;
    double copyUs = perCallUs(n, [&] { copyLoadRing(&ring); });
    BmpImage img(768, 128);
    double plainUs = perCallUs(n, [&] { img.drawLoad(false, path.c_str()); });
    double rleUs = perCallUs(n, [&] { img.drawLoad(true, path.c_str()); });
    std::printf("ring copy        %8.1f us\n", copyUs);
    std::printf("uncompressed     %8.1f us  (%.0f x ring copy)\n", plainUs, plainUs / copyUs);
    std::printf("RLE4             %8.1f us  (%.0f x ring copy, %.2f x uncompressed)\n", rleUs, rleUs / copyUs,
                rleUs / plainUs);
    std::printf("picture: %s\n", path.c_str());
    return 0;
}
