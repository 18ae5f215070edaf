// Against the simulated supplicant in this process:
//  - wpaQuery round trips per second: each query opens its own client
//    socket, asks STATUS and closes it, as a status page does;
//  - the start page's link text (STATUS-VERBOSE through the interface's
//    hook) with the supplicant up, and with it down (the connect retries);
//  - the station list after 300 BSS-ADDED events whose stations carry
//    300-1500 bytes of information elements: its heap and the time taken.
// Run: build/normal/bench/wifi/wifi_bench
#include "iface.h"
#include "iobuffer.h"
#include "param_access.h"
#include "product.h"
#include "paths.h"
#include "sim_supplicant.h"
#include "task.h"
#include "wifi.h"

#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace {
// Number of STATUS round trips the Querier makes; main divides the task's own time by it for the
// rate and the time per query.
constexpr int kQueries = 5000;

// Its results are static because main holds no pointer to the task it starts with new: it polls
// done, then reads seconds and ok.
class Querier : public Task {
public:
    Querier() : Task("WifiBench") {}
    void run() override
    {
        const auto t0 = std::chrono::steady_clock::now();
        int answered = 0;
        for (int i = 0; i < kQueries; ++i) {
            ioBuffer buf;
            // A query counts as answered when its text does not begin with a zero byte, so an
            // empty reply is not counted.
            if (wpaStatus(buf)[0])
                ++answered;
            buf.release();
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ok = answered;
        // Set last, after seconds and ok, so main, which waits for done, reads both complete.
        done = true;
    }
    static std::atomic<bool> done;
    static double seconds;
    static int ok;
};
std::atomic<bool> Querier::done{false};
double Querier::seconds = 0;
int Querier::ok = 0;
// Runs body in a task of its own (control clients belong to a task) and
// returns the seconds it took.
struct TimedResult {
    // Lives on the caller's frame; the task writes seconds and then done.
    std::atomic<bool> done{false};
    double seconds = 0;
};

class Timed : public Task {
public:
    Timed(std::function<void()> b, TimedResult* r) : Task("WifiBench"), body(std::move(b)), result(r) {}
    void run() override
    {
        const auto t0 = std::chrono::steady_clock::now();
        body();
        result->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        result->done = true;
    }
    std::function<void()> body;
    TimedResult* result;
};

// Because r is on this frame and the task writes into it, this function returns only after done is
// seen; polling every 5 ms does not add to the measured time.
double timed(std::function<void()> body)
{
    TimedResult r;
    (new Timed(std::move(body), &r))->start(0);
    while (!r.done.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the task ends
    return r.seconds;
}

// setLed does nothing here, so dispatching the events below drives no LED.
class QuietWiFi : public WiFi {
public:
    QuietWiFi() : WiFi(true) {}

protected:
    void setLed(int) override {}
};

// Builds 2*n lowercase hex digits for n bytes, byte i being (seed*131 + i*7) & 0xff; for seed 1,
// byte 0 is 131 ("83") and byte 1 is 138 ("8a").
std::string hexOf(size_t n, unsigned seed)
{
    std::string out;
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        const unsigned b = (seed * 131 + unsigned(i) * 7) & 0xff;
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

void linkTextFigures(SimSupplicant& sim, const std::string& root)
{
    std::system(("printf 'STATUS-VERBOSE bssid=00:11:22:33:44:55\\nSTATUS-VERBOSE freq=2437\\n"
                 "STATUS-VERBOSE ssid=office-net\\n' > " + root + "/sim/wifi/site").c_str());
    product_params.hw_project = 306;
    paramSet(pk::wifi, "on");
    g_wifiStatus = wifiLinkStatus;
    IFace wlan0;
    wlan0.name = "wlan0";
    char text[128] = "";
    constexpr int kTexts = 200;
    // text keeps only the last of the kTexts results, and the printed time per text is
    // up*1e3/kTexts ms.
    const double up = timed([&] {
        for (int i = 0; i < kTexts; ++i)
            wlan0.linkText(0, text, sizeof text);
    });
    std::printf("link text, supplicant up: \"%s\" %.2f ms each\n", text, up * 1e3 / kTexts);
    sim.stop();
    // One call after sim.stop is timed as a whole, since its time is that of the connect retries.
    const double down = timed([&] { wlan0.linkText(0, text, sizeof text); });
    std::printf("link text, supplicant down: \"%s\" after %.2f s (the connect retries)\n", text, down);
}

void stationListFigures(SimSupplicant& sim)
{
    constexpr int kStations = 300;
    size_t ieBytes = 0;
    for (int i = 0; i < kStations; ++i) {
        char bssid[18];
        // The high and low bytes of i form the last two octets; i = 299 gives 02:00:00:00:01:2b.
        std::snprintf(bssid, sizeof bssid, "02:00:00:00:%02x:%02x", i >> 8, i & 0xff);
        // Integer division spreads the sizes from 300 to 1500: i = 0 gives 300, i = 150 gives 300
        // + 180000/299 = 902, i = 299 gives 1500.
        const size_t n = 300 + size_t(i) * 1200 / (kStations - 1);  // 300-1500 bytes
        ieBytes += n;
        // All answers are registered before timing starts, so the timed part only dispatches
        // events.
        sim.answer(std::string("BSS ") + bssid,
                   std::string("id=") + std::to_string(i) + "\nbssid=" + bssid + "\nfreq=2437\nlevel=-50\n" +
                       "ie=" + hexOf(n, unsigned(i)) + "\nflags=[ESS]\nssid=station-" + std::to_string(i));
    }
    QuietWiFi wifi;
    // The difference of the two uordblks readings counts every block still allocated between them,
    // not only the station list.
    const size_t before = mallinfo2().uordblks;
    const double took = timed([&] {
        for (int i = 0; i < kStations; ++i) {
            char event[64];
            // At most 45 characters (id 299, bssid ...:01:2b), well inside the 64-byte buffer; n
            // excludes the terminator.
            const int n = std::snprintf(event, sizeof event, "<3>CTRL-EVENT-BSS-ADDED %d 02:00:00:00:%02x:%02x", i,
                                        i >> 8, i & 0xff);
            wifi.dispatch(event, size_t(n));
        }
    });
    const size_t after = mallinfo2().uordblks;
    std::printf("station list: %d stations (%zu element bytes) in %.1f ms (%.2f ms each), heap %zu bytes\n",
                WifiStat::cnt, ieBytes, took * 1e3, took * 1e3 / kStations, after - before);
    // Cleared after WifiStat::cnt is printed, so the count is of these 300 events.
    clearWifiStations();
}

}  // namespace

int main()
{
    char tmpl[] = "/tmp/wb.XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const std::string root = tmpl;
    setenv("APPLIANCE_ROOT", root.c_str(), 1);
    reloadApplianceRoot();
    // The site file already holds a COMPLETED status when the supplicant starts, so the Querier's
    // STATUS queries have an answer.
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
    sim.clearAnswers();
    stationListFigures(sim);
    // Runs last because it stops the simulated supplicant.
    linkTextFigures(sim, root);
    std::system(("rm -rf " + root).c_str());
    return 0;
}
