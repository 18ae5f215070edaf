#include "net_ns.h"
#include "net_addr.h"
#include "shell.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace th {
namespace {

// Leaves the host's mount table alone: everything mounted from here on
// stays in the thread's own mount namespace.
bool privateMounts()
{
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// The namespace's own interfaces under /sys/class/net, as "ip netns exec"
// shows them.
bool ownSysfs()
{
    return mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0;
}

std::string ipIn(const std::string& ns)
{
    return ns.empty() ? "ip " : "ip -n " + ns + " ";
}

void closeFd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

}  // namespace

bool makePair(const VethPair& pair, std::string* failed)
{
    const std::string a = ipIn(pair.app), p = ipIn(pair.peer);
    const std::string v4 = "/" + std::to_string(kPrefix4), v6 = "/" + std::to_string(kPrefix6);
    std::vector<std::string> steps;
    if (!pair.app.empty())
        steps.push_back("ip netns add " + pair.app);
    if (!pair.peer.empty())
        steps.push_back("ip netns add " + pair.peer);
    // Made inside the appliance's namespace: the host has an eth0 of its own.
    steps.push_back(a + "link add " + kApplianceIf + " type veth peer name " + pair.peerIf +
                    (pair.peer.empty() ? "" : " netns " + pair.peer));
    steps.push_back(a + "link set lo up");
    if (pair.peer != pair.app)
        steps.push_back(p + "link set lo up");
    if (pair.peerAddr) {
        steps.push_back(p + "addr add " + kPeer4 + v4 + " dev " + pair.peerIf);
        steps.push_back(p + "addr add " + kPeer6 + v6 + " dev " + pair.peerIf + " nodad");
    }
    // The appliance end first: its carrier then comes with the peer end.
    if (pair.appUp)
        steps.push_back(a + "link set " + kApplianceIf + " up");
    steps.push_back(p + "link set " + pair.peerIf + " up");
    if (pair.appAddr) {
        steps.push_back(a + "addr add " + kAppliance4 + v4 + " dev " + kApplianceIf);
        steps.push_back(a + "addr add " + kAppliance6 + v6 + " dev " + kApplianceIf + " nodad");
    }
    for (const std::string& s : steps) {
        if (sh(s + " >/dev/null 2>&1") != 0) {
            if (failed)
                *failed = s;
            removePair(pair);
            return false;
        }
    }
    return true;
}

void removePair(const VethPair& pair)
{
    if (pair.app.empty())
        sh(std::string("ip link del ") + kApplianceIf + " >/dev/null 2>&1");
    if (!pair.app.empty())
        sh("ip netns del " + pair.app + " >/dev/null 2>&1");
    if (!pair.peer.empty() && pair.peer != pair.app)
        sh("ip netns del " + pair.peer + " >/dev/null 2>&1");
}

int socketIn(const std::string& ns, int domain, int type, int protocol)
{
    int here = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int there = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    int s = -1;
    if (here >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0) {
        s = ::socket(domain, type | SOCK_CLOEXEC, protocol);
        setns(here, CLONE_NEWNET);
    }
    closeFd(here);
    closeFd(there);
    return s;
}

bool NamespaceVisit::enter(const std::string& ns, bool ownSys)
{
    leave();
    net_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    mnt_ = open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (net_ < 0 || mnt_ < 0 || !privateMounts())
        return false;
    if (ns.empty()) {
        if (unshare(CLONE_NEWNET) != 0)
            return false;
    } else {
        int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        const bool in = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        closeFd(fd);
        if (!in)
            return false;
    }
    return !ownSys || ownSysfs();
}

void NamespaceVisit::leave()
{
    if (net_ >= 0)
        setns(net_, CLONE_NEWNET);
    if (mnt_ >= 0)
        setns(mnt_, CLONE_NEWNS);
    closeFd(net_);
    closeFd(mnt_);
}

int enterForGood(const std::string& nsPath, unsigned long callerDev, unsigned long callerIno,
                 unsigned long hostDev, unsigned long hostIno, const char** why)
{
    int fd = open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
    const bool in = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    closeFd(fd);
    if (!in) {
        *why = "cannot enter the namespace";
        return 125;
    }
    struct stat now;
    if (stat("/proc/self/ns/net", &now) != 0 || (now.st_dev == callerDev && now.st_ino == callerIno) ||
        (now.st_dev == hostDev && now.st_ino == hostIno)) {
        *why = "refusing to start in the host's network namespace";
        return 126;
    }
    if (!privateMounts()) {
        *why = "no private mount namespace";
        return 125;
    }
    if (!ownSysfs()) {
        *why = "no sysfs of the namespace";
        return 125;
    }
    return 0;
}

bool ownNetworkNamespace(bool loopbackUp)
{
    return unshare(CLONE_NEWNET) == 0 && (!loopbackUp || sh("ip link set lo up") == 0);
}

}  // namespace th
