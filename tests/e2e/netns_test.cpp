#include "netns_harness.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {
bool nsListed(const std::string& name)
{
    return access(("/run/netns/" + name).c_str(), F_OK) == 0;
}

std::string slurp(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(NetnsHarness, NamespacesComeAndGo)
{
    std::string app, peer;
    {
        NetnsHarness ns;
        ASSERT_TRUE(ns.up());
        app = ns.applianceNs();
        peer = ns.peerNs();
        EXPECT_TRUE(nsListed(app));
        EXPECT_TRUE(nsListed(peer));
        EXPECT_EQ(ns.runInAppliance("ip -o link show eth0 | grep -q eth0@"), 0);
        EXPECT_EQ(ns.runInPeer("ping -c1 -W2 198.18.0.2"), 0);
        EXPECT_EQ(ns.runInPeer("ping -6 -c1 -W2 2001:db8::2"), 0);
    }
    EXPECT_FALSE(nsListed(app));
    EXPECT_FALSE(nsListed(peer));
}

TEST(NetnsHarness, StartsInsideAndStopsByPid)
{
    NetnsHarness ns;
    ASSERT_TRUE(ns.up(false));
    char tmpl[] = "/tmp/netns-test.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string out = dir + "/out";
    pid_t pid = ns.start({"sh", "-c", "readlink /proc/self/ns/net; echo $APPLIANCE_SIM; exec sleep 30"},
                         {"APPLIANCE_SIM=1"}, out);
    ASSERT_GT(pid, 0);
    usleep(300000);
    char self[64] = {};
    ASSERT_GT(readlink("/proc/self/ns/net", self, sizeof self - 1), 0);
    std::string text = slurp(out);
    EXPECT_EQ(text.find(self), std::string::npos) << text;
    EXPECT_NE(text.find("\n1\n"), std::string::npos) << text;
    int status = stopProcess(pid, SIGTERM, 3000);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    std::system(("rm -rf " + dir).c_str());
}

TEST(NetnsHarness, RefusesTheHostNamespace)
{
    char tmpl[] = "/tmp/netns-test.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string marker = dir + "/ran";
    pid_t pid = startInNamespace("/proc/self/ns/net", {"touch", marker}, {}, dir + "/out");
    ASSERT_GT(pid, 0);
    int status = waitForExit(pid, 5000);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 126);
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
    std::system(("rm -rf " + dir).c_str());
}
}  // namespace
