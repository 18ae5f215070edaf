// The whole appliance sets its own address from its parameter file.
#include "appliance_run.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {
const char kStarted[] = "alive on eth0";

// The appliance's IPv4 addresses on eth0 ("a.b.c.d/p" lines).
std::string inet4(ApplianceRun& run)
{
    const std::string file = run.root() + "/inet4.txt";
    run.netns().runInAppliance("ip -4 -o addr show dev eth0 | awk \"{print \\$4}\" > " + file);
    return ApplianceRun::readFile(file);
}

// Reads eth0's IPv4 addresses until they are want (the banner names the
// configured address, which the network task sets a moment later), at
// most timeoutMs: the last reading.
std::string inet4Becomes(ApplianceRun& run, const std::string& want, int timeoutMs = 10000)
{
    std::string got;
    for (int waited = 0;; waited += 100) {
        got = inet4(run);
        if (got == want || waited >= timeoutMs)
            return got;
        usleep(100 * 1000);
    }
}

TEST(SetupNetworkAppliance, OwnAddressFromTheParameterFile)
{
    ApplianceRun run("295", false);  // the harness adds no address
    ASSERT_TRUE(run.ready());
    ASSERT_TRUE(run.start({"KickOff=0"}));
    ASSERT_TRUE(run.waitForOutput(kStarted)) << run.output();
    EXPECT_EQ(inet4Becomes(run, "198.18.0.2/24\n"), "198.18.0.2/24\n") << run.output();
    EXPECT_EQ(run.netns().runInPeer("ping -c1 -W2 198.18.0.2 >/dev/null"), 0);
    int status = run.stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << run.output();
    // The orderly end clears the address.
    EXPECT_EQ(inet4(run), "");
}

TEST(SetupNetworkAppliance, EmptyAddressGivesLinkLocal)
{
    ApplianceRun run("295", false);
    ASSERT_TRUE(run.ready());
    std::ofstream(run.path("/etc/params.dat")) << "ip_addr = \n";
    ASSERT_TRUE(run.start({"KickOff=0"}));
    ASSERT_TRUE(run.waitForOutput("setup linklocal configuration ###")) << run.output();
    const std::string out = run.output();
    const size_t at = out.find("### ZeroConf IP:169.254.");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string addr = out.substr(at + 16, out.find(' ', at + 16) - at - 16);
    EXPECT_EQ(inet4(run), addr + "/24\n");
    run.stop(SIGTERM);
}

// The appliance sees the interfaces of its own namespace under /sys.
TEST(SetupNetworkAppliance, SysfsOfItsOwnNamespace)
{
    ApplianceRun run;
    ASSERT_TRUE(run.ready());
    const std::string file = run.root() + "/net.txt";
    pid_t pid = run.netns().start({"sh", "-c", "ls /sys/class/net; cat /sys/class/net/eth0/carrier"}, {}, file);
    ASSERT_GT(pid, 0);
    ASSERT_NE(waitForExit(pid, 5000), -1);
    EXPECT_EQ(ApplianceRun::readFile(file), "eth0\nlo\n1\n");
}
}  // namespace
