#include "net_ns.h"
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
    // Both lines, however slowly the shell starts on a busy machine.
    std::string text;
    for (int waited = 0; waited < 20000 && text.find("\n1\n") == std::string::npos; waited += 20) {
        usleep(20000);
        text = slurp(out);
    }
    char self[64] = {};
    ASSERT_GT(readlink("/proc/self/ns/net", self, sizeof self - 1), 0);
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

// How a process that made named namespaces ends without removing them.
enum class End { Term, Alarm, Exit, ForkedChildExits, Kill };
struct EndCase {
    const char* name;
    End end;
    bool goneAtOnce;  // else only after a sweep (or, for a child, never)
};

class NamedNamespaceEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(NamedNamespaceEnds, LeaveNothingBehind)
{
    const EndCase& c = GetParam();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::fflush(nullptr);
    const pid_t maker = fork();
    ASSERT_GE(maker, 0);
    if (maker == 0) {
        close(ready[0]);
        th::VethPair pair;
        pair.app = "nsend" + std::to_string(getpid()) + "a";
        pair.peer = "nsend" + std::to_string(getpid()) + "b";
        pair.appAddr = pair.peerAddr = false;
        const char ok = th::makePair(pair) ? 1 : 0;
        if (c.end == End::ForkedChildExits) {
            // A child inherits the list of made namespaces, not their ownership.
            const pid_t child = fork();
            if (child == 0)
                std::exit(0);
            waitpid(child, nullptr, 0);
        }
        (void)!write(ready[1], &ok, 1);
        switch (c.end) {
        case End::Term:
            raise(SIGTERM);
            break;
        case End::Alarm:
            alarm(1);
            pause();
            break;
        case End::Exit:
            std::exit(0);
        case End::ForkedChildExits:
        case End::Kill:
            pause();
            break;
        }
        _exit(3);
    }
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_EQ(ok, 1);
    const std::string a = "nsend" + std::to_string(maker) + "a", b = "nsend" + std::to_string(maker) + "b";
    if (c.end == End::ForkedChildExits) {
        EXPECT_TRUE(nsListed(a) && nsListed(b)) << "removed by the maker's child";
        kill(maker, SIGTERM);
    } else if (c.end == End::Kill) {
        // A sweep leaves the namespaces of a living maker alone.
        th::sweepStale("nsend");
        EXPECT_TRUE(nsListed(a) && nsListed(b));
        kill(maker, SIGKILL);
    }
    ASSERT_NE(waitForExit(maker, 10000), -1);
    if (!c.goneAtOnce) {
        EXPECT_TRUE(nsListed(a) && nsListed(b)) << "a killed process removes nothing";
        th::sweepStale("nsend");
    }
    EXPECT_FALSE(nsListed(a));
    EXPECT_FALSE(nsListed(b));
}

INSTANTIATE_TEST_SUITE_P(Ends, NamedNamespaceEnds,
                         ::testing::Values(EndCase{"Sigterm", End::Term, true}, EndCase{"Sigalrm", End::Alarm, true},
                                           EndCase{"ExitWithoutTearDown", End::Exit, true},
                                           EndCase{"ForkedChildExits", End::ForkedChildExits, true},
                                           EndCase{"SigkillThenSweep", End::Kill, false}),
                         [](const auto& i) { return std::string(i.param.name); });
}  // namespace
