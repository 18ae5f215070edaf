// The whole appliance sets its own address from its parameter file.
#include "appliance_run.h"
#include "peer_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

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

// A static IPv6 set-up from the parameter file answers a host of another
// prefix (a second address of the peer, 2001:db8:99::1): the box routes
// through `ipv6_router`. With radvd on the peer end advertising itself as a
// router and a prefix of its own, the advertisements make neither an
// address nor a route, on eth0 nor on an IPv4 VLAN row's device.
TEST(Ipv6GatewayRoutesAppliance, StaticSetUpAnswersAnOffLinkHost)
{
    const struct {
        const char* name;
        bool radvdAndVlanRow;
    } cases[] = {{"alone on the link", false}, {"radvd and an IPv4 VLAN row", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceRun run("295", false);
        ASSERT_TRUE(run.ready());
        std::ofstream(run.path("/etc/params.dat"))
            << "ip_addr = 198.18.0.2\nip_pfxlen = 24\nipv6_auto = off\nipv6_addr = 2001:db8::2\n"
               "ipv6_pfxlen = 64\nipv6_router = 2001:db8::1\n"
            << (c.radvdAndVlanRow ? "ipvlan_on_1 = on\nipvlan_addr_1 = 198.19.101.2\nipvlan_pfxlen_1 = 24\n"
                                    "ipvlan_id_1 = 101\n"
                                  : "");
        const std::string conf = run.root() + "/radvd.conf";
        std::ofstream(conf) << "interface " << run.netns().peerIfName()
                            << " {\n"
                               "  AdvSendAdvert on;\n"
                               "  MinRtrAdvInterval 3;\n"
                               "  MaxRtrAdvInterval 4;\n"
                               "  prefix 2001:db8:1::/64 { AdvOnLink on; AdvAutonomous on; };\n"
                               "};\n";
        ASSERT_EQ(run.netns().runInPeer("ip -6 addr add 2001:db8:99::1/64 dev " + run.netns().peerIfName() +
                                        " nodad && sysctl -qw net.ipv6.conf.all.forwarding=1"),
                  0);
        ASSERT_TRUE(run.start({"KickOff=0"}));
        ASSERT_TRUE(run.waitForOutput(kStarted)) << run.output();

        const std::string file = run.root() + "/ip6.txt";
        auto inAppliance = [&](const std::string& cmd) {
            run.netns().runInAppliance(cmd + " > " + file + " 2>&1");
            return ApplianceRun::readFile(file);
        };
        const std::string via = "default via 2001:db8::1 dev eth0 metric 10 pref medium\n";
        std::string routes;
        for (int i = 0; i < 100 && routes != via; ++i, usleep(100 * 1000))
            routes = inAppliance("ip -6 route show default");
        EXPECT_EQ(routes, via) << run.output();
        // The address may still be tentative for a moment.
        int answered = -1;
        for (int i = 0; i < 5 && answered != 0; ++i)
            answered = run.netns().runInPeer("ping -6 -c1 -W1 -I 2001:db8:99::1 2001:db8::2 >/dev/null");
        EXPECT_EQ(answered, 0) << inAppliance("ip -6 route; ip -6 addr");
        if (c.radvdAndVlanRow) {
            // Once the box has applied its set-up (the harness's eth0 is up
            // before the box starts): two advertisements' time, nothing
            // taken from them.
            th::Peer radvd;
            ASSERT_TRUE(radvd.start({"/usr/sbin/radvd", "-n", "-C", conf, "-p", run.root() + "/radvd.pid", "-m",
                                     "stderr", "-d", "1"},
                                    run.netns().peerNs(), "radvd"));
            ASSERT_TRUE(radvd.waitOutput("timer_handler called", 10000)) << radvd.output();
            std::this_thread::sleep_for(std::chrono::seconds(5));
            EXPECT_EQ(inAppliance("ip -6 route show default"), via);
            EXPECT_EQ(inAppliance("ip -6 -o addr show to 2001:db8:1::/64"), "");
            EXPECT_EQ(inAppliance("cat /proc/sys/net/ipv6/conf/eth0.101/autoconf "
                                  "/proc/sys/net/ipv6/conf/eth0.101/accept_ra"),
                      "0\n0\n");
            EXPECT_EQ(run.netns().runInPeer("ping -6 -c1 -W2 -I 2001:db8:99::1 2001:db8::2 >/dev/null"), 0);
            radvd.stop();
        }
        int status = run.stop(SIGTERM);
        ASSERT_TRUE(WIFEXITED(status)) << run.output();
    }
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
