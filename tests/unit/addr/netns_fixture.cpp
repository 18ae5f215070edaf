#include "netns_fixture.h"
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {
std::atomic<int> g_serial{0};

// Leaves the host's mount table alone: everything mounted from here on
// stays in the thread's own mount namespace.
bool privateMounts()
{
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

void restore(int& net, int& mnt)
{
    if (net >= 0) {
        setns(net, CLONE_NEWNET);
        close(net);
        net = -1;
    }
    if (mnt >= 0) {
        setns(mnt, CLONE_NEWNS);
        close(mnt);
        mnt = -1;
    }
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}
}  // namespace

void NetnsTest::SetUp()
{
    const std::string base = "addrt" + std::to_string(getpid()) + "x" + std::to_string(g_serial++);
    ns_ = base;
    peer_ = base + "p";
    ASSERT_EQ(sh("ip netns add " + ns_), 0);
    ASSERT_EQ(sh("ip netns add " + peer_), 0);
    ASSERT_EQ(ip("link add eth0 type veth peer name peer0 netns " + peer_), 0);
    ASSERT_EQ(ip("link set lo up"), 0);
    ASSERT_EQ(ip("link set eth0 up"), 0);
    ASSERT_EQ(peerIp("link set peer0 up"), 0);

    origNet_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    origMnt_ = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(origNet_, 0);
    ASSERT_GE(origMnt_, 0);
    entered_ = true;
    ASSERT_TRUE(privateMounts());
    int fd = open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    // A sysfs mounted from inside shows this namespace's interfaces.
    ASSERT_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0);
}

void NetnsTest::TearDown()
{
    if (entered_)
        restore(origNet_, origMnt_);
    if (!ns_.empty())
        sh("ip netns del " + ns_ + " 2>/dev/null");
    if (!peer_.empty())
        sh("ip netns del " + peer_ + " 2>/dev/null");
}

int NetnsTest::peerSocket(int domain, int type, int protocol) const
{
    int here = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int there = open(("/run/netns/" + peer_).c_str(), O_RDONLY | O_CLOEXEC);
    int s = -1;
    if (here >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0) {
        s = socket(domain, type | SOCK_CLOEXEC, protocol);
        setns(here, CLONE_NEWNET);
    }
    if (here >= 0)
        close(here);
    if (there >= 0)
        close(there);
    return s;
}

void ResolverFilesTest::useFiles(const std::string& hosts, const std::string& resolvConf)
{
    char tmpl[] = "/tmp/addr-resolve-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    writeFile(dir_ + "/hosts", hosts);
    writeFile(dir_ + "/resolv.conf", resolvConf);
    writeFile(dir_ + "/nsswitch.conf", "hosts: files dns\n");

    origNet_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    origMnt_ = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(origNet_, 0);
    ASSERT_GE(origMnt_, 0);
    // A namespace without interfaces: a query to the name server fails at
    // once and nothing leaves the machine.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    ASSERT_TRUE(privateMounts());
    for (const char* f : {"hosts", "resolv.conf", "nsswitch.conf"})
        ASSERT_EQ(mount((dir_ + "/" + f).c_str(), (std::string("/etc/") + f).c_str(), nullptr, MS_BIND, nullptr), 0)
            << f;
}

void ResolverFilesTest::TearDown()
{
    restore(origNet_, origMnt_);
    if (!dir_.empty())
        std::system(("rm -rf " + dir_).c_str());
}
