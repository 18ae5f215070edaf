#include "sock_harness.h"
#include "net_addr.h"
#include "paths.h"
#include "task.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace th {
namespace {
using Clock = std::chrono::steady_clock;

// The process's own namespace, made before the first test.
class NamespaceEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Writes to a closed socket must come back as errors, as in the
        // appliance, which handles SIGPIPE itself.
        signal(SIGPIPE, SIG_IGN);
        // A peer that never comes must fail the test, not hang the run:
        // every test runs in a process of its own, none needs two minutes.
        alarm(120);
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "the socket tests need CAP_SYS_ADMIN";
        ASSERT_EQ(sh("ip link set lo up"), 0);
    }
};
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new NamespaceEnv);

std::atomic<int> g_serial{0};

}  // namespace

bool PeerNet::up(bool addresses)
{
    ns_ = "skt" + std::to_string(getpid()) + "p" + std::to_string(g_serial++);
    if (sh("ip netns add " + ns_) != 0)
        return false;
    bool ok = sh("ip link add eth0 type veth peer name peer0 netns " + ns_) == 0 &&
              sh("ip link set eth0 up") == 0 && ip("link set lo up") == 0 && ip("link set peer0 up") == 0;
    if (ok && addresses) {
        const std::string v4 = "/" + std::to_string(kPrefix4), v6 = "/" + std::to_string(kPrefix6);
        ok = sh(std::string("ip addr add ") + kAppliance4 + v4 + " dev eth0") == 0 &&
             sh(std::string("ip -6 addr add ") + kAppliance6 + v6 + " dev eth0 nodad") == 0 &&
             ip(std::string("addr add ") + kPeer4 + v4 + " dev peer0") == 0 &&
             ip(std::string("-6 addr add ") + kPeer6 + v6 + " dev peer0 nodad") == 0;
    }
    return ok;
}

PeerNet::~PeerNet()
{
    if (!ns_.empty()) {
        sh("ip link del eth0 2>/dev/null");
        sh("ip netns del " + ns_ + " 2>/dev/null");
    }
}

int PeerNet::ip(const std::string& args) const
{
    return sh("ip -n " + ns_ + " " + args);
}

int PeerNet::run(const std::string& cmd) const
{
    return sh("ip netns exec " + ns_ + " " + cmd);
}

int PeerNet::socket(int domain, int type, int protocol) const
{
    int here = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int there = open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    int s = -1;
    if (here >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0) {
        s = ::socket(domain, type | SOCK_CLOEXEC, protocol);
        setns(here, CLONE_NEWNET);
    }
    if (here >= 0)
        close(here);
    if (there >= 0)
        close(there);
    return s;
}

void crowdDescriptors()
{
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 4096) {
        rl.rlim_cur = rl.rlim_max < 4096 ? rl.rlim_max : 4096;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    for (int i = 0; i < 1100; ++i)
        open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace th

namespace th {
void endTasks()
{
    for (int i = 0; i < 50 && Task::tasksAlive.load() > 0; ++i)
        usleep(10000);
    if (Task::tasksAlive.load() > 0)
        Task::postAll(&pmFIN);
    for (int i = 0; i < 500 && Task::tasksAlive.load() > 0; ++i)
        usleep(10000);
}
}  // namespace th
