#include "netns_harness.h"
#include "net_ns.h"
#include "shell.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
std::atomic<int> g_serial{0};

// Quiet: the harness reports its own failures.
int quiet(const std::string& cmd)
{
    return th::sh(cmd + " >/dev/null 2>&1");
}

}  // namespace

NetnsHarness::NetnsHarness()
{
    std::string tag = std::to_string(getpid()) + "n" + std::to_string(g_serial++);
    app_ = "apl" + tag;
    peer_ = "per" + tag;
    veth_ = "v" + tag;
}

NetnsHarness::~NetnsHarness()
{
    down();
}

th::VethPair NetnsHarness::pair(bool addressAppliance) const
{
    th::VethPair p;
    p.app = app_;
    p.peer = peer_;
    p.peerIf = veth_;
    p.appAddr = addressAppliance;
    return p;
}

bool NetnsHarness::up(bool addressAppliance)
{
    upDone_ = true;
    std::string failed;
    if (!th::makePair(pair(addressAppliance), &failed)) {
        std::fprintf(stderr, "netns: failed: %s\n", failed.c_str());
        upDone_ = false;
        return false;
    }
    return true;
}

void NetnsHarness::down()
{
    for (pid_t pid : started_)
        if (kill(pid, 0) == 0)
            stopProcess(pid, SIGKILL, 2000);
    started_.clear();
    if (!upDone_)
        return;
    th::removePair(pair(false));
    upDone_ = false;
}

pid_t NetnsHarness::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& outFile, const std::vector<th::EtcBind>& binds)
{
    pid_t pid = startInNamespace("/run/netns/" + app_, argv, env, outFile, binds);
    if (pid > 0)
        started_.push_back(pid);
    return pid;
}

int NetnsHarness::runInPeer(const std::string& command)
{
    return quiet("ip netns exec " + peer_ + " sh -c '" + command + "'");
}

int NetnsHarness::runInAppliance(const std::string& command)
{
    return quiet("ip netns exec " + app_ + " sh -c '" + command + "'");
}

pid_t startInNamespace(const std::string& nsPath, const std::vector<std::string>& argv,
                       const std::vector<std::string>& env, const std::string& outFile,
                       const std::vector<th::EtcBind>& binds)
{
    if (argv.empty())
        return -1;
    // Everything the child needs is prepared before fork.
    std::vector<char*> args;
    for (const std::string& s : argv)
        args.push_back(const_cast<char*>(s.c_str()));
    args.push_back(nullptr);
    // Init's namespace may not be readable in a container; the caller's
    // always is.
    struct stat callerNs, hostNs;
    if (stat("/proc/self/ns/net", &callerNs) != 0)
        return -1;
    if (stat("/proc/1/ns/net", &hostNs) != 0)
        hostNs = callerNs;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid != 0)
        return pid;

    const char* why = "";
    if (int status = th::enterForGood(nsPath, callerNs.st_dev, callerNs.st_ino, hostNs.st_dev, hostNs.st_ino, &why)) {
        std::fprintf(stderr, "netns: %s: %s\n", nsPath.c_str(), why);
        _exit(status);
    }
    if (!th::applyBinds(binds)) {
        std::fprintf(stderr, "netns: cannot bind the files over /etc\n");
        _exit(125);
    }
    for (const std::string& e : env)
        putenv(const_cast<char*>(e.c_str()));
    int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
    }
    execvp(args[0], args.data());
    std::fprintf(stderr, "netns: cannot run %s\n", args[0]);
    _exit(127);
}

int waitForExit(pid_t pid, int timeoutMs)
{
    for (int waited = 0;; waited += 10) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0 || waited >= timeoutMs)
            return -1;
        usleep(10000);
    }
}

int stopProcess(pid_t pid, int sig, int timeoutMs)
{
    kill(pid, sig);
    int status = waitForExit(pid, timeoutMs);
    if (status == -1) {
        kill(pid, SIGKILL);
        waitForExit(pid, 2000);
    }
    return status;
}
