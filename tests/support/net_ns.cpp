#include "net_ns.h"
#include "net_addr.h"
#include "shell.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#define NET_NS_SANITIZER_DEATH_CALLBACK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#include <sanitizer/common_interface_defs.h>
#define NET_NS_SANITIZER_DEATH_CALLBACK 1
#endif
#endif

namespace th {
namespace {

// The named namespaces this process made and has not removed: their files
// under /run/netns, each with the process that made it. The removal at the
// end runs in a signal handler too: fixed storage, plain system calls.
struct Made {
    char path[96];
    volatile pid_t maker;  // 0: a free slot
};
constexpr int kMaxMade = 32;
Made g_made[kMaxMade];
std::mutex g_madeLock;  // between makers; the removal at the end takes none

// What "ip netns del" does, for the calling process's own namespaces only.
void removeMadeAtTheEnd()
{
    const pid_t self = getpid();
    for (Made& m : g_made)
        if (m.maker == self) {
            umount2(m.path, MNT_DETACH);
            unlink(m.path);
            m.maker = 0;
        }
}

void onEndSignal(int sig)
{
    const int saved = errno;
    removeMadeAtTheEnd();
    signal(sig, SIG_DFL);
    raise(sig);
    errno = saved;
}

// Once per process image: the ends that skip every tear-down.
void watchTheEnd()
{
    static bool watching = false;
    if (watching)
        return;
    watching = true;
    std::atexit(removeMadeAtTheEnd);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGALRM, SIGABRT, SIGSEGV, SIGBUS}) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL)
            continue;  // the test's own handling stays
        struct sigaction sa {};
        sa.sa_handler = onEndSignal;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
#ifdef NET_NS_SANITIZER_DEATH_CALLBACK
    __sanitizer_set_death_callback(removeMadeAtTheEnd);
#endif
}

void noteMade(const std::string& name)
{
    std::lock_guard<std::mutex> l(g_madeLock);
    watchTheEnd();
    for (Made& m : g_made)
        if (m.maker == 0) {
            std::snprintf(m.path, sizeof m.path, "/run/netns/%s", name.c_str());
            m.maker = getpid();
            return;
        }
}

// What "ip netns del" does: the namespace goes once its last process and
// its last open handle are gone.
void deleteNamed(const std::string& name)
{
    const std::string path = "/run/netns/" + name;
    umount2(path.c_str(), MNT_DETACH);
    unlink(path.c_str());
}

void noteRemoved(const std::string& name)
{
    std::lock_guard<std::mutex> l(g_madeLock);
    const std::string path = "/run/netns/" + name;
    for (Made& m : g_made)
        if (m.maker == getpid() && path == m.path)
            m.maker = 0;
}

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

// "ip" for the commands of `batch`, one per line, in the named namespace
// (the caller's when empty): one process for a whole step of the set-up.
int ipBatch(const std::string& ns, const std::string& batch)
{
    if (ns.empty())
        return run({"ip", "-batch", "-"}, batch);
    return run({"ip", "-n", ns, "-batch", "-"}, batch);
}

void closeFd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Deletes every link but loopback in the named namespace, and with each veth
// end its other end wherever that lives. Done before the namespace goes:
// the kernel dismantles a namespace later, on its own, so a veth end a test
// added in its own namespace ("eth0.3") would otherwise still stand when the
// next test adds it again.
void deleteLinksIn(const std::string& ns)
{
    int here = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int there = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (here >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0) {
        int nl = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (struct if_nameindex* names = nl >= 0 ? if_nameindex() : nullptr) {
            for (struct if_nameindex* i = names; i->if_index != 0; ++i) {
                if (std::string(i->if_name) == "lo")
                    continue;
                struct {
                    nlmsghdr h;
                    ifinfomsg i;
                } req{};
                req.h.nlmsg_len = sizeof req;
                req.h.nlmsg_type = RTM_DELLINK;
                req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
                req.h.nlmsg_seq = i->if_index;
                req.i.ifi_family = AF_UNSPEC;
                req.i.ifi_index = int(i->if_index);
                char ack[512];
                // The answer (an error of 0, or why not) only ends the wait.
                if (send(nl, &req, sizeof req, 0) == ssize_t(sizeof req))
                    recv(nl, ack, sizeof ack, 0);
            }
            if_freenameindex(names);
        }
        closeFd(nl);
        setns(here, CLONE_NEWNET);
    }
    closeFd(here);
    closeFd(there);
}

}  // namespace

bool makePair(const VethPair& pair, std::string* failed)
{
    const std::string v4 = "/" + std::to_string(kPrefix4), v6 = "/" + std::to_string(kPrefix6);
    auto fail = [&](const std::string& step) {
        if (failed)
            *failed = step;
        removePair(pair);
        return false;
    };
    for (const std::string& ns : {pair.app, pair.peer}) {
        if (ns.empty())
            continue;
        if (run({"ip", "netns", "add", ns}) != 0) {
            // A name that exists (left by a dead owner with the same PID)
            // is not this call's to remove; the one it made goes.
            if (ns == pair.peer && !pair.app.empty()) {
                deleteNamed(pair.app);
                noteRemoved(pair.app);
            }
            if (failed)
                *failed = "ip netns add " + ns;
            return false;
        }
        noteMade(ns);
    }
    // Made inside the appliance's namespace: the host has an eth0 of its own.
    std::string app = std::string("link add ") + kApplianceIf + " type veth peer name " + pair.peerIf +
                      (pair.peer.empty() ? "" : " netns " + pair.peer) + "\nlink set lo up\n";
    // The appliance end first: its carrier then comes with the peer end.
    if (pair.appUp)
        app += std::string("link set ") + kApplianceIf + " up\n";
    std::string peer = pair.peer != pair.app ? "link set lo up\n" : "";
    if (pair.peerAddr)
        peer += std::string("addr add ") + kPeer4 + v4 + " dev " + pair.peerIf + "\naddr add " + kPeer6 + v6 +
                " dev " + pair.peerIf + " nodad\n";
    peer += "link set " + pair.peerIf + " up\n";
    const std::string appAddr = std::string("addr add ") + kAppliance4 + v4 + " dev " + kApplianceIf +
                                "\naddr add " + kAppliance6 + v6 + " dev " + kApplianceIf + " nodad\n";
    if (ipBatch(pair.app, app) != 0)
        return fail("in " + pair.app + ": " + app);
    if (ipBatch(pair.peer, peer) != 0)
        return fail("in " + pair.peer + ": " + peer);
    if (pair.appAddr && ipBatch(pair.app, appAddr) != 0)
        return fail("in " + pair.app + ": " + appAddr);
    return true;
}

void removePair(const VethPair& pair)
{
    if (!pair.peer.empty() && pair.peer != pair.app) {
        deleteLinksIn(pair.peer);
        deleteNamed(pair.peer);
        noteRemoved(pair.peer);
    }
    if (!pair.app.empty()) {
        deleteNamed(pair.app);
        noteRemoved(pair.app);
    } else if (if_nametoindex(kApplianceIf) != 0) {
        run({"ip", "link", "del", kApplianceIf});
    }
}

void sweepStale(const std::string& prefix)
{
    std::vector<std::string> stale;
    if (DIR* d = opendir("/run/netns")) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
                continue;
            size_t end = prefix.size();
            while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end])))
                ++end;
            if (end == prefix.size() || end - prefix.size() > 9)
                continue;
            const pid_t pid = pid_t(std::atol(name.substr(prefix.size(), end - prefix.size()).c_str()));
            if (pid <= 0 || pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH)
                continue;  // its maker may still remove it
            stale.push_back(name);
        }
        closedir(d);
    }
    for (const std::string& name : stale)
        if (out("ip netns pids " + name + " 2>/dev/null").empty())
            deleteNamed(name);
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
    return unshare(CLONE_NEWNET) == 0 && (!loopbackUp || run({"ip", "link", "set", "lo", "up"}) == 0);
}

}  // namespace th
