// wpaQuery round trips per second against the simulated supplicant in this
// process: each query opens its own client socket, asks STATUS and closes
// it, as a status page does. Run: build/normal/bench/wifi/wifi_bench
#include "iobuffer.h"
#include "paths.h"
#include "sim_supplicant.h"
#include "task.h"
#include "wifi.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {
constexpr int kQueries = 5000;

class Querier : public Task {
public:
    Querier() : Task("WifiBench") {}
    void run() override
    {
        const auto t0 = std::chrono::steady_clock::now();
        int answered = 0;
        for (int i = 0; i < kQueries; ++i) {
            ioBuffer buf;
            if (wpaStatus(buf)[0])
                ++answered;
            buf.release();
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ok = answered;
        done = true;
    }
    static std::atomic<bool> done;
    static double seconds;
    static int ok;
};
std::atomic<bool> Querier::done{false};
double Querier::seconds = 0;
int Querier::ok = 0;
}  // namespace

int main()
{
    char tmpl[] = "/tmp/wb.XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const std::string root = tmpl;
    setenv("APPLIANCE_ROOT", root.c_str(), 1);
    reloadApplianceRoot();
    std::system(("mkdir -p " + root + "/var " + root + "/sim/wifi && echo 'STATUS wpa_state=COMPLETED' > " + root +
                 "/sim/wifi/site")
                    .c_str());
    SimSupplicant sim("wlan0");
    if (!sim.start())
        return 1;
    (new Querier)->start(0);
    while (!Querier::done.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::printf("wpaQuery STATUS: %d of %d answered, %.0f round trips/s (%.1f us each)\n", Querier::ok, kQueries,
                kQueries / Querier::seconds, Querier::seconds * 1e6 / kQueries);
    sim.stop();
    std::system(("rm -rf " + root).c_str());
    return 0;
}
