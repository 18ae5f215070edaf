#include "sock_harness.h"
#include "net_ns.h"
#include "paths.h"
#include "task.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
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
        ASSERT_TRUE(ownNetworkNamespace()) << "the socket tests need CAP_SYS_ADMIN";
    }
};
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new NamespaceEnv);

// A peer that never comes must fail the test, not hang the run: each test
// gets two minutes of its own, however many tests share the process.
class TestAlarm : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { alarm(120); }
    void OnTestEnd(const ::testing::TestInfo&) override { alarm(0); }
};
const bool g_alarm = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new TestAlarm);
    return true;
}();

std::atomic<int> g_serial{0};

}  // namespace

namespace {
// The test process's own namespace holds eth0; the peer's is named.
VethPair peerPair(const std::string& ns, bool addresses)
{
    VethPair pair;
    pair.peer = ns;
    pair.appAddr = pair.peerAddr = addresses;
    return pair;
}
}  // namespace

bool PeerNet::up(bool addresses)
{
    // Those of a run killed outright first (the name carries the maker).
    sweepStale("skt");
    ns_ = "skt" + std::to_string(getpid()) + "p" + std::to_string(g_serial++);
    addresses_ = addresses;
    if (makePair(peerPair(ns_, addresses)))
        return true;
    ns_.clear();
    return false;
}

PeerNet::~PeerNet()
{
    if (!ns_.empty())
        removePair(peerPair(ns_, addresses_));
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
    return socketIn(ns_, domain, type, protocol);
}

bool PeerListener::start(const PeerNet& net, int port, std::function<void()> serve, int rcvbuf)
{
    stop();
    stop_ = false;
    fd_ = net.socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0)
        return false;
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (rcvbuf > 0)
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0) {
        close(fd_);
        fd_ = -1;
        return false;
    }
    thread_ = std::thread(std::move(serve));
    return true;
}

void PeerListener::stop()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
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
