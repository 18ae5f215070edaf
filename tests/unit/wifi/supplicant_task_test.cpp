// The supplicant task with a real child: Debian's wpa_supplicant in wired
// mode on the test namespace's eth0, and small scripts in its place for
// the ways a child ends. Every child is the task's; the test only looks.
#include "iface.h"
#include "param_access.h"
#include "paths.h"
#include "sock_harness.h"
#include "product.h"
#include "wifi_fixture.h"
#include "wifi_setup_cases.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

using namespace wt;

namespace {

using Clock = std::chrono::steady_clock;

// True as soon as f holds (a short-lived state counts once seen).
bool until(const std::function<bool()>& f, int ms)
{
    for (int i = 0; i < ms / 10; ++i) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

// Children of this process (any thread's): their PIDs.
std::vector<int> children()
{
    std::vector<int> out;
    DIR* d = opendir("/proc");
    while (dirent* e = d ? readdir(d) : nullptr) {
        const int pid = std::atoi(e->d_name);
        if (pid <= 0)
            continue;
        std::ifstream f("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(f, line)) {
            if (line.compare(0, 5, "PPid:") == 0) {
                if (std::atoi(line.c_str() + 5) == getpid())
                    out.push_back(pid);
                break;
            }
        }
    }
    if (d)
        closedir(d);
    return out;
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// One request on a datagram client bound to a path of its own.
std::string ask(const std::string& server, const std::string& cmd)
{
    const std::string local = root() + "/t" + std::to_string(getpid());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un me{}, to{};
    me.sun_family = to.sun_family = AF_UNIX;
    std::snprintf(me.sun_path, sizeof me.sun_path, "%s", local.c_str());
    std::snprintf(to.sun_path, sizeof to.sun_path, "%s", server.c_str());
    ::unlink(local.c_str());
    std::string out;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) == 0 &&
        ::sendto(fd, cmd.data(), cmd.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0) {
        timeval tv{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[256];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0)
            out.assign(buf, size_t(n));
    }
    ::close(fd);
    ::unlink(local.c_str());
    return out;
}

// The links of a process's descriptors above 2.
std::set<std::string> fdLinks(int pid, bool above2)
{
    std::set<std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    while (dirent* e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.' || (above2 && std::atoi(e->d_name) <= 2))
            continue;
        char link[512];
        const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), link, sizeof link - 1);
        if (n > 0)
            out.insert(std::string(link, size_t(n)));
    }
    if (d)
        closedir(d);
    return out;
}

// The program the task runs: kept here, the task holds only its pointer.
std::string g_program;

const char* script(const std::string& name, const std::string& body)
{
    const std::string path = root() + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    g_program = path;
    return g_program.c_str();
}

class SupplicantTask : public ::testing::Test {
protected:
    void SetUp() override
    {
        root();
        setParams({});
        WpaSupplicant::runInPlace = nullptr;
        WpaSupplicant::program = "/sbin/wpa_supplicant";
    }
    void TearDown() override
    {
        WpaSupplicant::program = "/sbin/wpa_supplicant";
        th::endTasks();
    }
};

TEST_F(SupplicantTask, RealBinaryServesBothSocketsAndEndsOnFin)
{
    th::PeerNet net;
    ASSERT_TRUE(net.up(false));
    const std::string ifSock = root() + "/var/wifi/eth0";
    const std::string global = root() + "/var/wpactrl";
    ASSERT_TRUE(startWpaSupplicant(false, "eth0"));
    EXPECT_FALSE(startWpaSupplicant(false, "eth0"));  // one per process
    ASSERT_TRUE(until([&] { return exists(ifSock) && exists(global); }, 3000));
    EXPECT_EQ(ask(ifSock, "PING"), "PONG\n");
    EXPECT_EQ(ask(global, "PING"), "PONG\n");
    EXPECT_EQ(ask(ifSock, "SAVE_CONFIG"), "FAIL\n");  // no configuration file

    const std::vector<int> kids = children();
    ASSERT_EQ(kids.size(), 1u);
    const int child = kids[0];
    // The child holds none of this process's descriptors.
    const std::set<std::string> mine = fdLinks(getpid(), true);
    for (const std::string& l : fdLinks(child, true))
        EXPECT_EQ(mine.count(l), 0u) << l;
    EXPECT_EQ(fdLinks(child, false).count("/dev/null"), 1u);

    const auto t0 = Clock::now();
    WpaSupplicant* t = wpaTask.load();
    ASSERT_NE(t, nullptr);
    PipeMsg fin{0, PM_FIN, 0, 0};
    t->post(&fin);
    ASSERT_TRUE(until([&] { return wpaTask.load() == nullptr; }, 3000));
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
    EXPECT_FALSE(exists("/proc/" + std::to_string(child)));  // ended and reaped
    EXPECT_FALSE(exists(ifSock));
    EXPECT_FALSE(exists(global));
    EXPECT_EQ(WpaSupplicant::lastResult.load(), 0);
    EXPECT_TRUE(children().empty());
}

struct EndCase {
    const char* name;
    const char* body;   // the script run in place of the supplicant
    bool fin;           // the test ends the task
    int result;         // the task's result
    int minMs, maxMs;   // from PM_FIN (or start) to the task's end
};

class SupplicantEnds : public SupplicantTask, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SupplicantEnds, ChildEndsAndIsReaped)
{
    const EndCase& c = GetParam();
    WpaSupplicant::program = script(c.name, c.body);
    WpaSupplicant::lastResult.store(-99);
    ASSERT_TRUE(startWpaSupplicant(false, "eth0"));
    ASSERT_TRUE(until([&] { return children().size() == 1; }, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the script is running
    const auto t0 = Clock::now();
    if (c.fin) {
        PipeMsg fin{0, PM_FIN, 0, 0};
        WpaSupplicant* t = wpaTask.load();
        ASSERT_NE(t, nullptr);
        t->post(&fin);
    }
    ASSERT_TRUE(until([&] { return wpaTask.load() == nullptr; }, 6000));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_GE(ms, c.minMs);
    EXPECT_LE(ms, c.maxMs);
    EXPECT_EQ(WpaSupplicant::lastResult.load(), c.result);
    EXPECT_TRUE(children().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SupplicantEnds,
    // The child that ends by itself lives a second: a look through /proc
    // for it takes a good part of that on a busy machine.
    ::testing::Values(EndCase{"ExitsAtOnce", "sleep 1; exit 3", false, 3, 0, 2000},
                      EndCase{"IgnoresTerminate", "exec sleep 30", true, 128 + SIGTERM, 1900, 3500},
                      EndCase{"IgnoresSigterm", "trap '' TERM\nwhile :; do sleep 0.05; done", true, 128 + SIGKILL,
                              2900, 4500}),
    [](const ::testing::TestParamInfo<EndCase>& i) { return std::string(i.param.name); });

// The carrier transitions eth0 has seen ("transns" of `ip -s -s link`);
// a down/up cycle adds two. -1 when unreadable.
int transitions(const std::string& text)
{
    const size_t at = text.find("transns");
    if (at == std::string::npos)
        return -1;
    const size_t eol = text.find('\n', at);
    const size_t next = eol == std::string::npos ? std::string::npos : text.find('\n', eol + 1);
    if (eol == std::string::npos)
        return -1;
    const std::string row = text.substr(eol + 1, next == std::string::npos ? std::string::npos : next - eol - 1);
    const size_t last = row.find_last_of("0123456789");
    if (last == std::string::npos)
        return -1;
    const size_t first = row.find_last_not_of("0123456789", last);
    return std::atoi(row.c_str() + (first == std::string::npos ? 0 : first + 1));
}

std::string readAll(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct WifiOffCase {
    const char* name;
    const char* wifi;
    bool reconfigured;  // eth0 cycled before the supplicant started
};

class SupplicantEthernet : public SupplicantTask, public ::testing::WithParamInterface<WifiOffCase> {};

// On a Wi-Fi product, eth0 carries the network while `wifi` is off: the
// task re-configures it before the supplicant starts; with `wifi` on it
// is left alone.
TEST_P(SupplicantEthernet, Eth0ConfiguredBeforeTheStartOnlyWithWifiOff)
{
    const WifiOffCase& c = GetParam();
    th::PeerNet net;
    ASSERT_TRUE(net.up(false));
    const uint32_t model = product_params.hw_project;
    product_params.hw_project = 306;
    setParams({{"wifi", c.wifi}});
    eth0.name = "eth0";
    if (eth0.fd < 0) {
        ASSERT_TRUE(eth0.openSocket());
    }
    const std::string before = root() + "/links.before", seen = root() + "/links.seen";
    ASSERT_EQ(std::system(("ip -s -s link show eth0 > " + before).c_str()), 0);
    WpaSupplicant::program = script(c.name, "ip -s -s link show eth0 > " + seen + "\nexit 0");
    ASSERT_TRUE(startWpaSupplicant(true, "wlan0"));
    ASSERT_TRUE(until([&] { return wpaTask.load() == nullptr; }, 6000));
    product_params.hw_project = model;
    const int was = transitions(readAll(before)), now = transitions(readAll(seen));
    ASSERT_GE(was, 0);
    ASSERT_GE(now, 0) << readAll(seen);
    EXPECT_EQ(now > was, c.reconfigured) << was << " -> " << now;
    EXPECT_EQ(WpaSupplicant::lastResult.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SupplicantEthernet,
                         ::testing::Values(WifiOffCase{"WifiOff", "off", true}, WifiOffCase{"WifiOn", "on", false}),
                         [](const ::testing::TestParamInfo<WifiOffCase>& i) { return std::string(i.param.name); });

// Every network line of the set-up table, sent to the real binary in wired
// mode, is accepted: the set-up reaches its end (the refused extra line
// excepted, which never leaves the appliance).
TEST_F(SupplicantTask, RealBinaryAcceptsTheSetUpLines)
{
    th::PeerNet net;
    ASSERT_TRUE(net.up(false));
    ASSERT_TRUE(startWpaSupplicant(false, "eth0"));
    const std::string ifSock = root() + "/var/wifi/eth0";
    ASSERT_TRUE(until([&] { return exists(ifSock); }, 3000));
    std::snprintf(product_params.default_name, sizeof product_params.default_name, "WifiBox");
    for (const SetupCase& c : setupCases()) {
        // The soft AP's lines are P2P lines, for a radio: Debian's binary in
        // wired mode ends on the group network's psk (no P2P there).
        if (c.failOn || (c.params.count("wifi_mode") && c.params.at("wifi_mode") == "sap"))
            continue;
        setParams(c.params);
        installCerts(c.certs);
        bool result = !c.result;
        RecordingWiFi* wifi = new RecordingWiFi(c.hw);
        inTask([&] {
            result = wifi->setupNetwork(ifSock.c_str());
            return 0;
        });
        delete wifi;
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(ask(ifSock, "REMOVE_NETWORK all"), "OK\n");
    }
    WpaSupplicant* t = wpaTask.load();
    ASSERT_NE(t, nullptr) << "the supplicant ended";
    PipeMsg fin{0, PM_FIN, 0, 0};
    t->post(&fin);
    ASSERT_TRUE(until([&] { return wpaTask.load() == nullptr; }, 3000));
}

// The appliance killed outright: its supplicant does not outlive it.
TEST_F(SupplicantTask, ChildEndsWithTheKilledAppliance)
{
    WpaSupplicant::program = script("Lingers", "exec sleep 30");
    int pipeFd[2];
    ASSERT_EQ(pipe(pipeFd), 0);
    const pid_t app = fork();
    if (app == 0) {
        close(pipeFd[0]);
        startWpaSupplicant(false, "eth0");
        for (int i = 0; i < 200 && children().empty(); ++i)
            usleep(10000);
        const std::vector<int> k = children();
        const int grandchild = k.empty() ? -1 : k[0];
        (void)!write(pipeFd[1], &grandchild, sizeof grandchild);
        pause();
        _exit(0);
    }
    close(pipeFd[1]);
    int grandchild = -1;
    ASSERT_EQ(read(pipeFd[0], &grandchild, sizeof grandchild), ssize_t(sizeof grandchild));
    close(pipeFd[0]);
    ASSERT_GT(grandchild, 0);
    kill(app, SIGKILL);
    int status = 0;
    waitpid(app, &status, 0);
    // The orphan is reaped by the sub-reaper or init; it must be gone.
    EXPECT_TRUE(until([&] {
        std::ifstream f("/proc/" + std::to_string(grandchild) + "/status");
        std::string line;
        while (std::getline(f, line))
            if (line.compare(0, 6, "State:") == 0)
                return line.find('Z') != std::string::npos;
        return true;
    }, 3000));
}

}  // namespace
