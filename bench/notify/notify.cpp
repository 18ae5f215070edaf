// Notification task figures through its harness, with the SNMP agent in
// the appliance namespace and two snmptrapd instances (198.18.0.1 SNMPv1,
// 198.18.0.3 SNMPv3) and aiosmtpd (STARTTLS) in the peer namespace:
//  - signal-to-arrival time of a trap at both receivers (p50/p99 over 200
//    events), against the net-snmp snmptrap command sending one trap from
//    the appliance namespace to the same receiver;
//  - the duration of a 16-slot trap pass to the two targets, against 16
//    single-event arrivals;
//  - `NotiRing::post` p50/p99 while such a pass runs, against idle;
//  - the "Notify" task's stack high-water mark after the STARTTLS restart
//    mail and the SNMPv3 traps.
// Run as root: bench_notify.
#include "netns_harness.h"
#include "line_client.h"
#include "net_addr.h"
#include "peer_process.h"
#include "peers/peers.h"
#include "shell.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::string hexOf(const std::string& s)
{
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02X", c);
        out += b;
    }
    return out;
}

bool waitFor(const std::function<bool()>& pred, int ms)
{
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (pred())
            return true;
        usleep(200);
    }
    return pred();
}

double msSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double percentile(std::vector<double> v, int p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * size_t(p) / 100)];
}

// The harness in its namespace pair with its own root.
class Run {
public:
    ~Run()
    {
        if (pid_ > 0)
            stopProcess(pid_, SIGTERM, 5000);
        ns_.down();
        if (!root_.empty())
            std::system(("rm -rf '" + root_ + "'").c_str());
    }
    NetnsHarness& ns() { return ns_; }
    bool start(const std::map<std::string, std::string>& params)
    {
        char tmpl[] = "/tmp/notifybenchXXXXXX";
        root_ = mkdtemp(tmpl);
        for (const char* d : {"/proc", "/etc", "/etc/certs", "/var", "/var/slot1", "/tmp"})
            mkdir((root_ + d).c_str(), 0755);
        std::ofstream(root_ + "/proc/product_params")
            << readText(std::string(APPLIANCE_SOURCE_DIR) + "/tests/fixtures/product/287");
        const std::string certs = root_ + "/etc/certs/";
        th::sh("cp " + th::CertRoot::file("ca.pem") + " " + certs + th::CertRoot::caHash() + ".0 && cp " +
               th::CertRoot::file("device.key") + " " + certs + "cert_pkey.pem && cp " +
               th::CertRoot::file("device.pem") + " " + certs + "cert_srv.pem");
        {
            std::ofstream f(root_ + "/etc/params.dat");
            for (const auto& kv : params)
                f << kv.first << " = " << kv.second << "\n";
        }
        pid_ = ns_.start({NOTIFY_HARNESS},
                         {"APPLIANCE_ROOT=" + root_, "APPLIANCE_SIM=1", "TZ=UTC", "NOTIFY_HARNESS_FAST=1"},
                         root_ + "/harness.out");
        return pid_ > 0 && waitFor([this] { return output().find("ready") != std::string::npos; }, 15000);
    }
    std::string ctl(const std::string& line)
    {
        LineClient c(root_ + "/sim/harness.ctl");
        if (!c.ok())
            return "err connect";
        return c.command(line, 30000);
    }
    std::string output() const { return readText(root_ + "/harness.out"); }

private:
    NetnsHarness ns_;
    std::string root_;
    pid_t pid_ = -1;
};

// Counts what a receiver logged, reading only what is new.
class LogCounter {
public:
    LogCounter(const peers::Server& s, std::string what) : path_(s.path("traps.log")), what_(std::move(what)) {}
    int now()
    {
        std::ifstream in(path_, std::ios::binary);
        in.seekg(std::streamoff(offset_));
        std::string chunk((std::istreambuf_iterator<char>(in)), {});
        // Keep a tail that may hold the start of a match.
        const std::string text = tail_ + chunk;
        n_ += count(text, what_);
        const size_t keep = std::min(text.size(), what_.size() - 1);
        tail_ = text.substr(text.size() - keep);
        // A match inside the kept tail was counted already.
        if (count(tail_, what_) > 0)
            tail_.clear();
        offset_ += chunk.size();
        return n_;
    }

private:
    std::string path_, what_, tail_;
    size_t offset_ = 0;
    int n_ = 0;
};

}  // namespace

int main()
{
    if (getuid() != 0) {
        std::printf("bench_notify: needs root (network namespaces)\n");
        return 0;
    }
    Run r;
    if (!r.ns().up()) {
        std::printf("bench_notify: no namespace pair\n");
        return 1;
    }
    const std::string peerNs = r.ns().peerNs();
    peers::TrapOptions v1;
    v1.address = th::kPeer4;
    peers::ServerPtr a = peers::startTrapReceiver(peerNs, v1);
    peers::addSecondPeerAddress(peerNs);
    peers::TrapOptions v3;
    v3.address = th::kPeer4b;
    v3.engineId = "0x80001F8804" + hexOf("VYR123487");
    v3.user = "Admin";
    v3.authPass = "adminpass1";
    v3.privPass = "privpass12";
    peers::ServerPtr b = peers::startTrapReceiver(peerNs, v3);
    peers::ServerPtr smtp = peers::startSmtp(peerNs);
    if (!a || !b || !smtp) {
        std::printf("bench_notify: a peer did not start\n");
        return 1;
    }
    const std::map<std::string, std::string> params = {
        {"ip_addr", th::kAppliance4},        {"smtp_srv", th::kPeer4},        {"smtp_secure", "tls"},
        {"mailto_1", "admin@example.test"}, {"notisys_1", "on"},             {"notiusb_1", "off"},
        {"snmpv1", "on"},                    {"snmpv3", "on"},                {"admin_pwd", "adminpass1"},
        {"admin_hash", "sha"},               {"admin_cipher", "aes"},         {"admin_passphrase", "privpass12"},
        {"trapto_1", th::kPeer4},            {"trapcommu_1", "public"},       {"trapversion_1", "v1"},
        {"trapto_2", th::kPeer4b},           {"trapcommu_2", "public"},       {"trapversion_2", "v3"},
        {"trapsys", "on"},                   {"trapusb", "on"},
    };
    if (!r.start(params)) {
        std::printf("bench_notify: harness did not start\n%s\n", r.output().c_str());
        return 1;
    }
    // The start: the restart mail over STARTTLS and the SNMPv3 start traps.
    if (!waitFor([&] { return peers::smtpMessages(*smtp).size() == 1; }, 20000) ||
        !waitFor([&] { return count(peers::trapLog(*b), ".1.3.6.1.6.3.1.1.5.1") >= 1; }, 10000)) {
        std::printf("bench_notify: no restart mail (%zu) or start trap\n%s\n%s\n", peers::smtpMessages(*smtp).size(),
                    peers::trapLog(*b).c_str(), r.output().c_str());
        return 1;
    }
    const std::string startMark = r.ctl("stackmark");

    LogCounter atA(*a, "device attached"), atB(*b, "device attached");
    auto arrivedBoth = [&](int want) { return atA.now() >= want && atB.now() >= want; };

    // Baseline: the snmptrap command from the appliance namespace to the
    // SNMPv1 receiver (its process start included).
    LogCounter cliA(*a, "bench-baseline");
    std::vector<double> cli;
    for (int i = 0; i < 20; ++i) {
        const auto t0 = Clock::now();
        r.ns().runInAppliance("snmptrap -v 1 -c public " + std::string(th::kPeer4) +
                              " .1.3.6.1.4.1.8072.9999 \"\" 6 1 \"\" .1.3.6.1.2.1.1.5.0 s bench-baseline");
        if (!waitFor([&] { return cliA.now() >= i + 1; }, 5000))
            break;
        cli.push_back(msSince(t0));
    }

    // Signal to arrival, one event at a time.
    constexpr int kEvents = 200;
    std::vector<double> arrival;
    for (int i = 0; i < kEvents; ++i) {
        const auto t0 = Clock::now();
        if (r.ctl("post 0x400 3 maker thing serial -") != "ok")
            break;
        if (!waitFor([&] { return arrivedBoth(i + 1); }, 5000))
            break;
        arrival.push_back(msSince(t0));
    }

    // Post timing when idle.
    usleep(300000);
    const std::string idle = r.ctl("posttime 2000 0x200000");
    // Let the posted power-supply events' pass go by.
    usleep(2500000);
    int seenA = atA.now(), seenB = atB.now();

    // A 16-slot pass: 15 posted quietly, the 16th signals.
    std::vector<double> pass;
    std::vector<std::string> during;
    for (int round = 0; round < 10; ++round) {
        for (int i = 0; i < 15; ++i)
            r.ctl("postonly 0x400 " + std::to_string(1 + i % 4) + " maker thing serial -");
        const auto t0 = Clock::now();
        r.ctl("post 0x400 4 maker thing serial -");
        if (round % 2 == 1) {
            // Posts while the pass runs (they take slots of the next pass).
            during.push_back(r.ctl("posttime 200 0x200000"));
        }
        const bool ok = waitFor([&] { return atA.now() >= seenA + 16 && atB.now() >= seenB + 16; }, 10000);
        if (ok && round % 2 == 0)
            pass.push_back(msSince(t0));
        usleep(2500000);  // the pass after, with the timing posts, goes by
        seenA = atA.now();
        seenB = atB.now();
    }
    const std::string endMark = r.ctl("stackmark");

    auto figures = [](const std::string& answer, double* p50, double* p99) {
        std::istringstream in(answer);
        std::string ok;
        long a50 = 0, a99 = 0;
        in >> ok >> a50 >> a99;
        *p50 = double(a50);
        *p99 = double(a99);
        return ok == "ok";
    };
    double idle50 = 0, idle99 = 0;
    figures(idle, &idle50, &idle99);
    std::vector<double> d50, d99;
    for (const std::string& s : during) {
        double x50, x99;
        if (figures(s, &x50, &x99)) {
            d50.push_back(x50);
            d99.push_back(x99);
        }
    }
    const double cli50 = percentile(cli, 50);
    const double arr50 = percentile(arrival, 50), arr99 = percentile(arrival, 99);
    std::printf("trap signal-to-arrival at both receivers, %zu events: p50 %.2f ms, p99 %.2f ms\n",
                arrival.size(), arr50, arr99);
    std::printf("  baseline snmptrap command to the SNMPv1 receiver, %zu traps: p50 %.2f ms; ratio p50 %.2f\n",
                cli.size(), cli50, cli50 > 0 ? arr50 / cli50 : 0.0);
    const double pass50 = percentile(pass, 50);
    std::printf("16-slot trap pass to two targets (SNMPv3, one converted to SNMPv1), %zu passes: median %.2f ms\n",
                pass.size(), pass50);
    std::printf("  against 16 single-event arrivals: ratio %.2f\n", arr50 > 0 ? pass50 / (16 * arr50) : 0.0);
    std::printf("NotiRing::post idle (2000 posts): p50 %.0f ns, p99 %.0f ns\n", idle50, idle99);
    std::printf("NotiRing::post during a pass (%zu x 200 posts): p50 %.0f ns, p99 %.0f ns; ratio p99 %.2f\n",
                d99.size(), percentile(d50, 50), percentile(d99, 50),
                idle99 > 0 ? percentile(d99, 50) / idle99 : 0.0);
    std::printf("Notify stack high-water (of 0x8000): after STARTTLS restart mail and SNMPv3 start traps: %s; "
                "after all passes: %s\n",
                startMark.c_str(), endMark.c_str());
    return 0;
}
