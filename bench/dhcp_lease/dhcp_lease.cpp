// Starts the Bootp task 20 times against dnsmasq and reports the median and
// maximum time from the task's start to the leased address on eth0, and
// the process CPU time per lease. Each round begins as a first start: no
// stored lease, a link-local address on eth0. Namespaces: "eth0" here,
// its veth peer (198.18.0.1/24, dnsmasq) in a second one; both removed at
// the end. Run as root: build/normal/bench/dhcp_lease/dhcp_lease
#include "bench_net.h"
#include "bootp.h"
#include "iface.h"
#include "net_addr.h"
#include "net_ns.h"
#include "param_access.h"
#include "quiet_effects.h"
#include "paramdefs.h"
#include "paths.h"
#include "ptable.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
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
constexpr int kRounds = 20;

std::atomic<bool> g_running{false};

class Client : public Bootp {
public:
    using Bootp::Bootp;
    ~Client() override { g_running = false; }
};

double nowMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

int main()
{
    // eth0 without an address (the lease brings one), the peer with its own.
    th::VethPair pair;
    pair.app = "dhcpb" + std::to_string(getpid());
    pair.peer = pair.app + "p";
    pair.appAddr = false;
    const std::string root = bench::certRoot();
    std::string failed;
    if (root.empty() || !th::makePair(pair, &failed)) {
        std::fprintf(stderr, "dhcp_lease: needs root (%s failed)\n", failed.c_str());
        bench::removeRoot(root);
        return 1;
    }
    const pid_t dnsmasq = fork();
    if (dnsmasq == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execlp("ip", "ip", "netns", "exec", pair.peer.c_str(), "/usr/sbin/dnsmasq", "-d", "-C", "/dev/null",
               "--port=0", "-i", pair.peerIf.c_str(), "--bind-interfaces", "--user=root", "--no-ping",
               "--dhcp-range=198.18.0.100,198.18.0.150,255.255.255.0,2m",
               ("--dhcp-leasefile=" + root + "/leases").c_str(), (char*)nullptr);
        _exit(127);
    }
    // This thread, and the tasks it starts, in the appliance's namespace.
    th::NamespaceVisit visit;
    bool ok = dnsmasq > 0 && visit.enter(pair.app, false);
    usleep(500000);
    std::vector<double> ms;
    double cpu = 0;
    if (ok) {
        setenv("APPLIANCE_ROOT", root.c_str(), 1);
        reloadApplianceRoot();
        static th::QuietEffects quiet;
        paramTable().setEffects(&quiet);
        IFace ifc;
        ifc.name = th::kApplianceIf;
        ifc.openSocket();
        for (int i = 0; i < kRounds && ok; ++i) {
            paramSet(pk::ip_dhcp, "on");
            paramSet(pk::ip_dhcp_addr, "0.0.0.0");
            IpAddr ll("169.254.10.20");
            ll.assign(&ifc, "zconf", true);
            paramTable().commit();
            // The task's CPU: the process's less this polling thread's.
            const double cpu0 = bench::processCpu() - bench::threadCpu();
            const double t0 = nowMs();
            g_running = true;
            Client* c = new Client(&ifc);
            if (c->start(0x8000) < 0) {
                delete c;
                ok = false;
                break;
            }
            bool leased = false;
            while (nowMs() - t0 < 15000) {
                IpAddr a(false);
                uint32_t h = 0;
                if (ifc.getAddress(a) && ((h = ntohl(a.v4)) >> 8) == 0xC61200 && (h & 0xff) >= 100) {
                    leased = true;
                    break;
                }
                usleep(500);
            }
            const double took = nowMs() - t0;
            PipeMsg fin = pmFIN;
            c->post(&fin);
            while (g_running)
                usleep(1000);
            cpu += bench::processCpu() - bench::threadCpu() - cpu0;
            if (!leased) {
                std::fprintf(stderr, "dhcp_lease: round %d got no lease\n", i + 1);
                ok = false;
                break;
            }
            ms.push_back(took);
        }
    }
    if (dnsmasq > 0) {
        kill(dnsmasq, SIGTERM);
        waitpid(dnsmasq, nullptr, 0);
    }
    visit.leave();
    th::removePair(pair);
    bench::removeRoot(root);
    if (!ok || ms.empty())
        return 1;
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted.size() % 2 ? sorted[sorted.size() / 2]
                                            : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
    std::printf("dhcp_lease: %zu leases from dnsmasq\n", ms.size());
    std::printf("  start to address on eth0: median %.1f ms, max %.1f ms\n", median, sorted.back());
    std::printf("  process CPU per lease (client task): %.2f ms\n", cpu * 1000 / double(ms.size()));
    return 0;
}
