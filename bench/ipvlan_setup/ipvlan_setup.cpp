// IP-VLAN set-up of every row of a 20-port model: the time, the interface
// requests (ioctls and VLAN devices) and the pmDoHUp broadcasts of a set-up
// from nothing and of a second, unchanged run. Each broadcast makes both
// multicast responders rebuild their sockets (up to 110).
//
// Runs in a network namespace of its own with a veth "eth0" and the
// simulated VLAN side (macvlan devices); needs root.
#include "iface.h"
#include "net_addr.h"
#include "net_ns.h"
#include "net_setup.h"
#include "param_access.h"
#include "paths.h"
#include "product.h"
#include "sim_net.h"
#include "task.h"
#include "vlan_ops.h"

#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {
std::atomic<long> g_ioctls{0};
std::atomic<int> g_hups{0};

class CountingVlan : public VlanOps {
public:
    bool add(const char* base, int id) override
    {
        ++calls;
        return simVlanOps().add(base, id);
    }
    bool remove(const char* device) override
    {
        ++calls;
        return simVlanOps().remove(device);
    }
    long calls = 0;
};

class HupCounter : public Task {
public:
    HupCounter() : Task("HupCounter") {}
    void run() override
    {
        for (;;)
            receive();
    }
    unsigned msgHdlr(PipeMsg* msg) override
    {
        if (msg->flags & PM_HUP)
            ++g_hups;
        if (msg->flags & 0x40000000)
            marked = true;
        return msg->flags;
    }
    static inline std::atomic<bool> marked{false};
};

// Waits until the counter task has seen everything posted before.
void drain(int id)
{
    HupCounter::marked = false;
    PipeMsg mark{0, 0x40000000, 0, 0};
    Task::postById(id, &mark);
    for (int i = 0; i < 500 && !HupCounter::marked; ++i)
        usleep(2000);
}
}  // namespace

// Every interface request of the process passes here: counted, then made.
extern "C" int ioctl(int fd, unsigned long req, ...)
{
    va_list ap;
    va_start(ap, req);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    ++g_ioctls;
    return int(syscall(SYS_ioctl, fd, req, arg));
}

int main()
{
    if (!th::ownNetworkNamespace()) {
        std::fprintf(stderr, "ipvlan_setup: a network namespace of its own (run as root)\n");
        return 1;
    }
    // Both ends of the veth here, neither with an address.
    th::VethPair pair;
    pair.appAddr = pair.peerAddr = false;
    std::string failed;
    if (!th::makePair(pair, &failed)) {
        std::fprintf(stderr, "ipvlan_setup: %s failed\n", failed.c_str());
        return 1;
    }
    char tmpl[] = "/tmp/ipvlan-bench.XXXXXX";
    const std::string root = mkdtemp(tmpl);
    std::system(("mkdir -p " + root + "/proc && cp " APPLIANCE_SOURCE_DIR "/tests/fixtures/product/295 " + root +
                 "/proc/product_params")
                    .c_str());
    setenv("APPLIANCE_ROOT", root.c_str(), 1);
    reloadApplianceRoot();
    readProductParams();
    paramSet(pk::sw_features, std::to_string(0x3eb000).c_str());
    const int rows = IFace::aliasCount();
    for (int n = 1; n <= rows; ++n) {
        const std::string net = "198.19." + std::to_string(100 + n) + ".";
        paramSet(pk::ipvlan_on_, n, "on");
        paramSet(pk::ipvlan_addr_, n, (net + "2").c_str());
        paramSet(pk::ipvlan_pfxlen_, n, "24");
        paramSet(pk::ipvlan_router_, n, "0.0.0.0");
        paramSet(pk::ipvlan_id_, n, std::to_string(100 + n).c_str());
    }
    CountingVlan vlans;
    setVlanOps(&vlans);
    IFace ifc;
    ifc.name = th::kApplianceIf;
    ifc.openSocket();
    auto* counter = new HupCounter;
    const int id = counter->start(0);

    std::printf("ipvlan_setup: %d rows, each its own VLAN device with an IPv4 address and route\n", rows);
    for (const char* run : {"from nothing", "unchanged"}) {
        g_ioctls = 0;
        vlans.calls = 0;
        drain(id);
        const int hupsBefore = g_hups;
        const auto t0 = std::chrono::steady_clock::now();
        setupIpVlans(ifc);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        const long requests = g_ioctls;
        drain(id);
        std::printf("  %-13s %9.2f ms  %4ld interface requests  %3ld VLAN device requests  %d pmDoHUp\n", run, ms,
                    requests, vlans.calls, g_hups - hupsBefore);
    }
    ifc.removeAllAliases();
    setVlanOps(nullptr);
    Task::postById(id, &pmFIN);
    std::system(("rm -rf " + root).c_str());
    return 0;
}
