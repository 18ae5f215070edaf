// The whole appliance with the access filter and the address by ping: the
// rules it installs from its parameter file, what gets through from the
// peer namespace, the flush at its orderly end, the test mode over two
// starts, and an address taken from a peer's ping.
#include "appliance_run.h"
#include "peer_process.h"
#include "shell.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>

namespace {
const char kStarted[] = "alive on eth0";

const char kFilterParams[] =
    "ip_addr = 198.18.0.2\n"
    "ip_pfxlen = 24\n"
    "ipv6 = on\n"
    "protection = on\n"
    "protection_test = off\n"
    "protection_level = protec_dsv\n"
    "dsv_port = 9200\n"
    "dsv_sslport = 9443\n"
    "ip_filter_on_1 = on\n"
    "ip_filter_1 = 198.18.0.1\n"
    "ip_filter_on_2 = on\n"
    "ip_filter_2 = 2001:db8::1\n"
    "hw_filter_on_1 = on\n"
    "hw_filter_1 = 02:00:00:00:00:0a\n";

const char kGolden4[] =
    "*filter\n"
    ":INPUT ACCEPT\n"
    ":FORWARD ACCEPT\n"
    ":OUTPUT ACCEPT\n"
    "-A INPUT -s 198.18.0.1/32 -j ACCEPT\n"
    "-A INPUT -m mac --mac-source 02:00:00:00:00:0a -j ACCEPT\n"
    "-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
    "-A INPUT -p tcp -m multiport --dports 9200,9443 -j DROP\n"
    "COMMIT\n";

const char kGolden6[] =
    "*filter\n"
    ":INPUT ACCEPT\n"
    ":FORWARD ACCEPT\n"
    ":OUTPUT ACCEPT\n"
    "-A INPUT -s 2001:db8::1/128 -j ACCEPT\n"
    "-A INPUT -m mac --mac-source 02:00:00:00:00:0a -j ACCEPT\n"
    "-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
    "-A INPUT -p tcp -m multiport --dports 9200,9443 -j DROP\n"
    "COMMIT\n";

// A command's standard output in the appliance namespace.
std::string inAppliance(ApplianceRun& run, const std::string& cmd)
{
    return th::out("ip netns exec " + run.netns().applianceNs() + " sh -c " + th::shQuote(cmd));
}

// The filter table of a family without comments and counters.
std::string savedRules(ApplianceRun& run, bool v6)
{
    return inAppliance(run, std::string(v6 ? "ip6tables" : "iptables") +
                                "-legacy-save -t filter | grep -v '^#' | sed 's/ \\[[0-9]*:[0-9]*\\]$//'");
}

std::string inputRules(ApplianceRun& run, bool v6)
{
    return inAppliance(run, std::string(v6 ? "ip6tables" : "iptables") + "-legacy-save -t filter | grep '^-A INPUT'");
}

bool waitFor(const std::function<bool()>& done, int ms)
{
    for (int waited = 0; waited < ms; waited += 50) {
        if (done())
            return true;
        usleep(50000);
    }
    return done();
}

// The appliance's saved parameter file as key -> value.
std::map<std::string, std::string> savedParams(ApplianceRun& run)
{
    std::map<std::string, std::string> out;
    std::ifstream f(run.path("/etc/params.dat"));
    std::string line;
    while (std::getline(f, line)) {
        const size_t eq = line.find(" = ");
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq);
        key.erase(0, key.find_first_not_of(' '));
        out[key] = line.substr(eq + 3);
    }
    return out;
}

bool connects(ApplianceRun& run, const std::string& source, int port)
{
    return run.netns().runInPeer("socat -u /dev/null TCP4:198.18.0.2:" + std::to_string(port) + ",bind=" + source +
                                 ",connect-timeout=1 2>/dev/null") == 0;
}

TEST(AccessFilterAppliance, GoldenRulesConnectsAndFlushAtTheEnd)
{
    ApplianceRun run("295", false);
    ASSERT_TRUE(run.ready());
    run.write("/etc/params.dat", kFilterParams);
    ASSERT_EQ(run.netns().runInPeer("ip addr add 198.18.0.3/24 dev " + run.netns().peerIfName()), 0);
    th::Peer web;
    ASSERT_TRUE(web.start({"socat", "-u", "TCP4-LISTEN:80,fork,reuseaddr", "OPEN:/dev/null"},
                          run.netns().applianceNs(), "socat"));
    ASSERT_TRUE(web.waitTcp(80));
    ASSERT_TRUE(run.start({"KickOff=0"}));
    ASSERT_TRUE(run.waitForOutput(kStarted)) << run.output();
    ASSERT_TRUE(waitFor([&] { return inputRules(run, false).find("DROP") != std::string::npos; }, 10000))
        << run.output();
    EXPECT_EQ(savedRules(run, false), kGolden4);
    EXPECT_EQ(savedRules(run, true), kGolden6);

    // The USB server listens on 9200 once the start-up reaches it.
    ASSERT_TRUE(waitFor([&] { return connects(run, "198.18.0.1", 9200); }, 10000)) << run.output();
    EXPECT_FALSE(connects(run, "198.18.0.3", 9200));
    EXPECT_TRUE(connects(run, "198.18.0.3", 80));
    EXPECT_TRUE(connects(run, "198.18.0.1", 80));

    const int status = run.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status)) << run.output();
    EXPECT_EQ(inputRules(run, false), "");
    EXPECT_EQ(inputRules(run, true), "");
}

TEST(AccessFilterAppliance, UnconfirmedTestRunSwitchesOffAtTheNextStart)
{
    ApplianceRun run("295", false);
    ASSERT_TRUE(run.ready());
    run.write("/etc/params.dat",
              "ip_addr = 198.18.0.2\nip_pfxlen = 24\nprotection = on\nprotection_test = on\n"
              "ip_filter_on_1 = on\nip_filter_1 = 198.18.0.1\n");
    ASSERT_TRUE(run.start({"KickOff=0"}));
    ASSERT_TRUE(waitFor([&] { return savedParams(run)["protection_test"] == "test"; }, 10000)) << run.output();
    EXPECT_NE(inputRules(run, false), "");
    EXPECT_EQ(savedParams(run)["protection"], "on");
    run.stop(SIGTERM);

    ASSERT_TRUE(run.start({"KickOff=-1"}));
    ASSERT_TRUE(waitFor([&] { return savedParams(run)["protection"] == "off"; }, 10000)) << run.output();
    EXPECT_EQ(savedParams(run)["protection_test"], "on");
    ASSERT_TRUE(run.waitForOutput(kStarted)) << run.output();
    EXPECT_EQ(inputRules(run, false), "");
    run.stop(SIGTERM);
}

TEST(AccessFilterAppliance, LinkLocalWithEverythingDroppedSwitchesOff)
{
    ApplianceRun run("295", false);
    ASSERT_TRUE(run.ready());
    run.write("/etc/params.dat",
              "ip_addr = \nip_auto = off\nprotection = on\nprotection_test = off\n"
              "protection_level = protec_all\nip_filter_on_1 = on\nip_filter_1 = 198.18.0.1\n");
    ASSERT_TRUE(run.start({"KickOff=0"}));
    ASSERT_TRUE(waitFor([&] { return savedParams(run)["protection"] == "off"; }, 10000)) << run.output();
    EXPECT_NE(savedParams(run)["ip_addr"].rfind("169.254.", 0), std::string::npos);
    EXPECT_EQ(inputRules(run, false), "");
    EXPECT_EQ(inputRules(run, true), "");
    run.stop(SIGTERM);
}

TEST(PingAssignAppliance, AddressFromAPeersPing)
{
    ApplianceRun run("295", false);
    ASSERT_TRUE(run.ready());
    run.write("/etc/params.dat", "ip_addr = \nip_auto = on\nip_pfxlen = 16\n");
    ASSERT_TRUE(run.start({"KickOff=0"}));
    ASSERT_TRUE(run.waitForOutput("setup linklocal configuration ###")) << run.output();
    std::string mac = inAppliance(run, "cat /sys/class/net/eth0/address");
    ASSERT_EQ(mac.size(), 18u);
    mac.pop_back();
    const std::string peerIf = run.netns().peerIfName();
    ASSERT_EQ(run.netns().runInPeer("ip neigh replace 198.19.5.77 lladdr " + mac + " dev " + peerIf +
                                    " nud permanent && ip route add 198.19.5.77/32 dev " + peerIf),
              0);
    // The task may still be opening its socket: ping until the address is
    // taken.
    ASSERT_TRUE(waitFor(
        [&] {
            run.netns().runInPeer("ping -c1 -W1 198.19.5.77 >/dev/null 2>&1");
            return savedParams(run)["ip_addr"] == "198.19.5.77";
        },
        10000))
        << run.output();
    EXPECT_EQ(savedParams(run)["ip_setby"], "ping");
    EXPECT_EQ(savedParams(run)["ip_pfxlen"], "16");
    EXPECT_EQ(inAppliance(run, "ip -4 -o addr show dev eth0 | awk '{print $4}'"), "198.19.5.77/24\n");
    // A neighbour of the new network reaches it.
    ASSERT_EQ(run.netns().runInPeer("ip addr add 198.19.5.1/24 dev " + peerIf), 0);
    EXPECT_EQ(run.netns().runInPeer("ping -c1 -W2 -I 198.19.5.1 198.19.5.77 >/dev/null"), 0);
    run.stop(SIGTERM);
}
}  // namespace
