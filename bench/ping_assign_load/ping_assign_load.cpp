// CPU time of the process that runs the ping-assignment task while iperf3
// (TCP) streams from a peer namespace into its eth0: the task as written
// (every IPv4 packet copied to it), with its kernel filter (only echo
// requests), and with the task ended. The iperf3 server is a process of
// its own, so the figures are the task's share alone.
//
// usage: ping_assign_load [seconds per run, default 10]; needs root. The
// process moves into a network namespace of its own; the peer namespace
// "plb<pid>" is removed at the end.
#include "arp_ping.h"
#include "iface.h"
#include "net_addr.h"
#include "net_ns.h"
#include "param_access.h"
#include "paths.h"
#include "task.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {
std::string g_peer;

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// utime + stime of this process, in clock ticks.
long cpuTicks()
{
    std::ifstream f("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(f)), {});
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Fields 3.. after the name; utime and stime are 14 and 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::atol(field.c_str());
        if (i == 15)
            stime = std::atol(field.c_str());
    }
    return utime + stime;
}

pid_t spawn(const char* const argv[])
{
    pid_t pid = fork();
    if (pid == 0) {
        if (!std::freopen("/dev/null", "w", stdout))
            _exit(126);
        execvp(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    return pid;
}

struct Figure {
    double cpuMs;
    double gbits;
};

// One iperf3 run of seconds; the CPU time this process used meanwhile.
Figure measure(int seconds)
{
    const char* server[] = {"iperf3", "-s", "-1", "-B", th::kAppliance4, nullptr};
    pid_t srv = spawn(server);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long before = cpuTicks();
    const std::string report = "/tmp/plb-" + std::to_string(getpid()) + ".txt";
    run("ip netns exec " + g_peer + " iperf3 -c " + th::kAppliance4 + " -t " + std::to_string(seconds) + " -f g > " + report);
    const long after = cpuTicks();
    int status = 0;
    waitpid(srv, &status, 0);
    double gbits = 0;
    std::ifstream r(report);
    std::string line;
    while (std::getline(r, line))
        if (line.find("receiver") != std::string::npos) {
            const size_t at = line.find("Gbits/sec");
            if (at != std::string::npos) {
                const size_t start = line.rfind(' ', at - 2);
                gbits = std::atof(line.substr(start + 1, at - start - 1).c_str());
            }
        }
    std::remove(report.c_str());
    return Figure{double(after - before) * 1000.0 / double(sysconf(_SC_CLK_TCK)), gbits};
}

void print(const char* what, const Figure& f, int seconds)
{
    std::printf("%-28s %8.0f ms CPU in %d s (%5.2f %% of a core), %6.2f Gbit/s\n", what, f.cpuMs, seconds,
                f.cpuMs / (seconds * 10.0), f.gbits);
}

int startTask(IFace* iface, bool kernelFilter)
{
    ArpPing* task = new ArpPing(iface);
    task->kernelFilter = kernelFilter;
    const int id = task->start(0x8000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return id;
}

void endTask(int id)
{
    Task::postById(id, &pmFIN);
    PipeMsg nothing{0, 0, 0, 0};
    for (int i = 0; i < 200 && Task::postById(id, &nothing) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
}  // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    if (!th::ownNetworkNamespace()) {
        std::fprintf(stderr, "ping_assign_load: no network namespace (run as root)\n");
        return 1;
    }
    // eth0 here, its peer end in a named namespace for iperf3.
    th::VethPair pair;
    pair.peer = g_peer = "plb" + std::to_string(getpid());
    std::string failed;
    if (!th::makePair(pair, &failed)) {
        std::fprintf(stderr, "namespace set-up failed: %s\n", failed.c_str());
        return 1;
    }
    char tmpl[] = "/tmp/plb-root.XXXXXX";
    const std::string root = mkdtemp(tmpl);
    setenv("APPLIANCE_ROOT", root.c_str(), 1);
    reloadApplianceRoot();
    // A routable address: no ping changes it, the task only reads.
    paramSet(pk::ip_addr, th::kAppliance4);
    IFace eth0;
    eth0.name = th::kApplianceIf;
    eth0.openSocket();
    std::this_thread::sleep_for(std::chrono::seconds(1));

    int id = startTask(&eth0, false);
    const Figure plain = measure(seconds);
    endTask(id);
    id = startTask(&eth0, true);
    const Figure filtered = measure(seconds);
    endTask(id);
    const Figure none = measure(seconds);

    std::printf("ping-assignment task under iperf3 TCP load (%d s each)\n", seconds);
    print("every IPv4 packet copied", plain, seconds);
    print("kernel filter (echo only)", filtered, seconds);
    print("task ended", none, seconds);
    th::removePair(pair);
    run("rm -rf " + root);
    return 0;
}
