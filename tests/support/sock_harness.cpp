#include "sock_harness.h"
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

template <class P> bool until(P pred, int ms)
{
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (pred())
            return true;
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string readAll(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// True when a /proc/net table lists the port in the given state.
bool tableHas(const std::string& table, int port, const char* state)
{
    std::istringstream in(table);
    std::string line;
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string sl, local, remote, st;
        if (!(l >> sl >> local >> remote >> st))
            continue;
        if (local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0 && st == state)
            return true;
    }
    return false;
}

std::string netTables(const std::string& ns, const char* proto)
{
    const std::string files = std::string("/proc/net/") + proto + " /proc/net/" + proto + "6";
    if (ns.empty())
        return readAll(std::string("/proc/self/net/") + proto) + readAll(std::string("/proc/self/net/") + proto + "6");
    return out("ip netns exec " + ns + " cat " + files + " 2>/dev/null");
}
}  // namespace

int sh(const std::string& cmd)
{
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string out(const std::string& cmd)
{
    std::string text;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    pclose(p);
    return text;
}

bool PeerNet::up(bool addresses)
{
    ns_ = "skt" + std::to_string(getpid()) + "p" + std::to_string(g_serial++);
    if (sh("ip netns add " + ns_) != 0)
        return false;
    bool ok = sh("ip link add eth0 type veth peer name peer0 netns " + ns_) == 0 &&
              sh("ip link set eth0 up") == 0 && ip("link set lo up") == 0 && ip("link set peer0 up") == 0;
    if (ok && addresses)
        ok = sh("ip addr add 198.18.0.2/24 dev eth0") == 0 && sh("ip -6 addr add 2001:db8::2/64 dev eth0 nodad") == 0 &&
             ip("addr add 198.18.0.1/24 dev peer0") == 0 && ip("-6 addr add 2001:db8::1/64 dev peer0 nodad") == 0;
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

bool Peer::start(const std::vector<std::string>& argv, const std::string& ns)
{
    stop();
    ns_ = ns;
    char tmpl[] = "/tmp/sockpeer-XXXXXX";
    int logFd = mkstemp(tmpl);
    if (logFd < 0)
        return false;
    log_ = tmpl;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        close(logFd);
        return false;
    }
    std::vector<std::string> full;
    if (!ns.empty())
        full = {"ip", "netns", "exec", ns};
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (auto& a : full)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
        dup2(p[0], 0);
        dup2(logFd, 1);
        dup2(logFd, 2);
        signal(SIGPIPE, SIG_DFL);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(p[0]);
    close(logFd);
    in_ = p[1];
    return pid_ > 0;
}

bool Peer::waitTcp(int port, int ms) const
{
    return until([&] { return tableHas(netTables(ns_, "tcp"), port, "0A"); }, ms);
}

bool Peer::waitUdp(int port, int ms) const
{
    return until([&] { return tableHas(netTables(ns_, "udp"), port, "07"); }, ms);
}

bool Peer::waitOutput(const std::string& text, int ms) const
{
    return until([&] { return output().find(text) != std::string::npos; }, ms);
}

void Peer::send(const std::string& data)
{
    if (in_ >= 0 && ::write(in_, data.data(), data.size()) < 0)
        std::perror("peer input");
}

void Peer::closeInput()
{
    if (in_ >= 0)
        close(in_);
    in_ = -1;
}

std::string Peer::output() const
{
    return log_.empty() ? std::string() : readAll(log_);
}

int Peer::stop()
{
    int status = 0;
    int result = 0;
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        if (waitpid(pid_, &status, 0) == pid_)
            result = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        pid_ = -1;
    }
    closeInput();
    if (!log_.empty())
        unlink(log_.c_str());
    log_.clear();
    return result;
}

int Peer::wait(int ms)
{
    int status = 0;
    bool done = until([&] { return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_; }, ms);
    if (!done)
        return -100;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

namespace {
std::string certSetDir()
{
    return std::string(APPLIANCE_BINARY_DIR) + "/test-certs";
}

const char* const kMakeCerts = R"(set -e
key() { openssl genrsa -out "$1.key" 2048 2>/dev/null; }
ca() { key "$1"; openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 3650 -subj "/CN=$2" 2>/dev/null; }
leaf() { # name cn issuer san
  key "$1"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nsubjectAltName=%s\n' "$4" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -out "$1.pem" -days 3650 -extfile "$1.ext" 2>/dev/null
}
ca ca "Test CA"
ca rogueca "Rogue CA"
leaf device device.test ca "DNS:device.test"
leaf imported imported.test ca "DNS:imported.test"
leaf peer peer.test ca "DNS:peer.test,IP:198.18.0.1"
leaf other other.test ca "DNS:other.test"
leaf rogue peer.test rogueca "DNS:peer.test,IP:198.18.0.1"
openssl x509 -hash -noout -in ca.pem > ca.hash
)";
}  // namespace

std::string CertRoot::file(const std::string& name)
{
    const std::string dir = certSetDir();
    mkdir(dir.c_str(), 0700);
    int lock = open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    flock(lock, LOCK_EX);
    if (access((dir + "/done").c_str(), F_OK) != 0) {
        std::ofstream(dir + "/make.sh") << kMakeCerts;
        if (sh("cd " + dir + " && bash make.sh") == 0)
            std::ofstream(dir + "/done") << "1\n";
    }
    flock(lock, LOCK_UN);
    close(lock);
    return dir + "/" + name;
}

bool CertRoot::make(bool device, bool imported, bool ca)
{
    char tmpl[] = "/tmp/sockroot-XXXXXX";
    if (!mkdtemp(tmpl))
        return false;
    root_ = tmpl;
    setenv("APPLIANCE_ROOT", root_.c_str(), 1);
    reloadApplianceRoot();
    const std::string d = certs();
    if (sh("mkdir -p " + d) != 0)
        return false;
    auto cp = [&](const std::string& from, const std::string& to) {
        return sh("cp " + file(from) + " " + d + "/" + to) == 0;
    };
    bool ok = true;
    if (ca) {
        std::string hash = readAll(file("ca.hash"));
        while (!hash.empty() && (hash.back() == '\n' || hash.back() == ' '))
            hash.pop_back();
        ok = ok && cp("ca.pem", hash + ".0");
    }
    if (device)
        ok = ok && cp("device.key", "cert_pkey.pem") && cp("device.pem", "cert_srv.pem");
    if (imported)
        ok = ok && cp("imported.key", "cert_fpkey.pem") && cp("imported.pem", "cert_fsrv.pem");
    return ok;
}

CertRoot::~CertRoot()
{
    if (!root_.empty())
        sh("rm -rf " + root_);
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
