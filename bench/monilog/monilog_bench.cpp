// Cost of the monitoring log and of posting notification events.
//
// bench_monilog [lines-per-thread] [disk-directory]
//
// mprintf is measured against a plain O_DSYNC write of the same line into
// a file of the same directory, run right before it: the ratios are what
// counts, the absolute figures depend on the machine. Runs on tmpfs
// (/dev/shm) and on a disk-backed directory (default /var/tmp).
#include "moni.h"
#include "notify.h"
#include "paths.h"
#include "product.h"
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Throughput counts every timed call over the whole wall time; p50, p99 and max are in
// microseconds.
struct Result {
    double linesPerSecond;
    double p50, p99, max;  // microseconds
};

// Sorts the latencies in place and picks ranks by index: with 16000 values p50 is element 8000 and
// p99 element 15840. The vector must hold at least one value.
Result summarise(std::vector<double>& lat, double seconds)
{
    std::sort(lat.begin(), lat.end());
    Result r;
    // The calls of all threads over the shared wall time: 8 threads of 2000 lines in 0.5 s give
    // 32000 lines/s.
    r.linesPerSecond = lat.size() / seconds;
    r.p50 = lat[lat.size() / 2];
    r.p99 = lat[lat.size() * 99 / 100];
    r.max = lat.back();
    return r;
}

// Runs body(thread, i) lines times in each of threads threads and times
// every call.
template <class Body> Result run(int threads, int lines, Body body)
{
    // Each thread fills its own vector, so the timed loop takes no lock; the vectors are merged
    // only after every thread has joined.
    std::vector<std::vector<double>> lat(threads);
    std::vector<std::thread> ts;
    // The clock starts before the threads are created, so their start-up counts towards the
    // throughput time.
    auto start = Clock::now();
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&, t] {
            // The reservation keeps vector growth out of the loop.
            lat[t].reserve(lines);
            for (int i = 0; i < lines; ++i) {
                auto a = Clock::now();
                body(t, i);
                lat[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
            }
        });
    for (auto& t : ts)
        t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : lat)
        all.insert(all.end(), l.begin(), l.end());
    return summarise(all, seconds);
}

const char kText[] = "USB port 3: device 0x0b95:0x1790 connected by user admin (198.18.0.2)";

// Each ratio divides by the matching baseline figure, so printing the baseline against itself
// shows x1.00.
void print(const char* what, int threads, const Result& r, const Result& base)
{
    std::printf("%-28s %d thread(s): %9.0f lines/s (x%.2f)  p50 %7.1f us (x%.2f)  p99 %7.1f us (x%.2f)  "
                "max %8.1f us\n",
                what, threads, r.linesPerSecond, r.linesPerSecond / base.linesPerSecond, r.p50,
                r.p50 / base.p50, r.p99, r.p99 / base.p99, r.max);
}

void benchLog(const char* label, const std::string& dir, int lines)
{
    char tmpl[512];
    std::snprintf(tmpl, sizeof tmpl, "%s/monibench.XXXXXX", dir.c_str());
    if (!mkdtemp(tmpl)) {
        std::perror(tmpl);
        return;
    }
    std::string root = tmpl;
    setenv("APPLIANCE_ROOT", root.c_str(), 1);
    reloadApplianceRoot();
    std::printf("-- %s (%s)\n", label, root.c_str());
    // For each thread count the plain write runs first and mprintf right after, in the same
    // directory, so the ratios compare like with like.
    for (int threads : {1, 8}) {
        std::string plain = root + "/plain.log";
        // With O_DSYNC each write returns only once the data is on stable storage; O_APPEND lets
        // threads share the descriptor without overwriting each other.
        int fd = open(plain.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_DSYNC, 0644);
        char line[512];
        // The line is shaped like a log entry, so both sides write a similar number of bytes.
        int n = std::snprintf(line, sizeof line, " 14 10:00:00 | UPO     | %s\r\n", kText);
        Result base = run(threads, lines, [&](int, int) {
            // A short write aborts the run, so the baseline never counts partial lines.
            if (write(fd, line, n) != n)
                std::abort();
        });
        close(fd);
        unlink(plain.c_str());
        print("plain O_DSYNC write", threads, base, base);
        Result log = run(threads, lines, [&](int, int) { mprintf(MONI_UPO, __FILE__, __LINE__, "%s", kText); });
        print("mprintf", threads, log, base);
    }
    // The log is closed and disabled before its directory is deleted, so the next call starts
    // under its own root.
    monilog.close();
    monilog.index = -1;
    monilog.disable();
    std::string cmd = "rm -rf '" + root + "'";
    if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", root.c_str());
}

void benchPost(int posts)
{
    // noti points at this static buffer only while posting runs, and is cleared once the consumer
    // has joined.
    alignas(16) static unsigned char object[64];
    noti = reinterpret_cast<Notify*>(object);
    std::atomic<bool> stop{false};
    // The consumer takes the ring once per pass, as the notification task
    // does for each section of a mail.
    std::thread consumer([&] {
        while (!stop.load()) {
            // When it gets the lock, the consumer gathers the events of the slots marked for mail,
            // then clears both the mail and the trap masks so the slots can be posted again.
            if (NotiRing::lock()) {
                uint32_t events = 0;
                for (int i = 0; i < NotiRing::kRingSlots; ++i)
                    if (NotiRing::mailPending() & (1u << i))
                        events |= NotiRing::slot(i).event;
                NotiRing::clearMailPending(NotiRing::mailPending());
                NotiRing::clearTrapPending(NotiRing::trapPending());
                NotiRing::unlock();
                (void)events;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // The single poster is the baseline for the 8-poster ratios printed below.
    Result alone = run(1, posts, [](int, int i) {
        NotiRing::post(evDevAttached, i, "Manufacturer", "Product", "Serial", nullptr);
    });
    Result r = run(8, posts, [](int t, int i) {
        // t * 1000000 + i keeps each thread's values apart as long as i stays under a million.
        NotiRing::post(evDevAttached, t * 1000000 + i, "Manufacturer", "Product", "Serial", nullptr);
    });
    stop = true;
    consumer.join();
    noti = nullptr;
    std::printf("-- NotiRing::post with a consumer pass every 0.2 ms\n");
    std::printf("1 poster : p50 %6.2f us  p99 %7.2f us  max %8.1f us\n", alone.p50, alone.p99, alone.max);
    std::printf("8 posters: p50 %6.2f us  p99 %7.2f us  max %8.1f us  (p50 x%.2f, p99 x%.2f of 1 poster)\n",
                r.p50, r.p99, r.max, r.p50 / alone.p50, r.p99 / alone.p99);
}

}  // namespace

int main(int argc, char** argv)
{
    // Defaults are 2000 lines per thread and /var/tmp; atoi gives 0 for text that is not a number.
    int lines = argc > 1 ? std::atoi(argv[1]) : 2000;
    std::string disk = argc > 2 ? argv[2] : "/var/tmp";
    std::snprintf(product_params.default_name, sizeof product_params.default_name, "Bench");
    benchLog("tmpfs", "/dev/shm", lines);
    benchLog("disk", disk, lines);
    benchPost(20000);
    return 0;
}
