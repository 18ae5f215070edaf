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

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}
}  // namespace

th::VethPair NetnsTest::pair() const
{
    th::VethPair p;
    p.app = ns_;
    p.peer = peer_;
    p.appAddr = p.peerAddr = false;
    return p;
}

void NetnsTest::SetUp()
{
    // Those of a run killed outright first (the name carries the maker).
    th::sweepStale("addrt");
    const std::string base = "addrt" + std::to_string(getpid()) + "x" + std::to_string(g_serial++);
    ns_ = base;
    peer_ = base + "p";
    std::string failed;
    ASSERT_TRUE(th::makePair(pair(), &failed)) << failed;
    made_ = true;
    ASSERT_TRUE(visit_.enter(ns_));
}

void NetnsTest::TearDown()
{
    visit_.leave();
    if (made_)
        th::removePair(pair());
    made_ = false;
}

int NetnsTest::peerSocket(int domain, int type, int protocol) const
{
    return th::socketIn(peer_, domain, type, protocol);
}

void ResolverFilesTest::useFiles(const std::string& hosts, const std::string& resolvConf)
{
    char tmpl[] = "/tmp/addr-resolve-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    writeFile(dir_ + "/hosts", hosts);
    writeFile(dir_ + "/resolv.conf", resolvConf);
    writeFile(dir_ + "/nsswitch.conf", "hosts: files dns\n");

    // A namespace without interfaces: a query to the name server fails at
    // once and nothing leaves the machine.
    ASSERT_TRUE(visit_.enter("", false));
    for (const char* f : {"hosts", "resolv.conf", "nsswitch.conf"})
        ASSERT_EQ(mount((dir_ + "/" + f).c_str(), (std::string("/etc/") + f).c_str(), nullptr, MS_BIND, nullptr), 0)
            << f;
}

void ResolverFilesTest::TearDown()
{
    visit_.leave();
    if (!dir_.empty())
        std::system(("rm -rf " + dir_).c_str());
}
