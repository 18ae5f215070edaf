// The appliance with ip_dhcp on and no stored address, against dnsmasq on
// the peer end: the whole exchange in dnsmasq's log, the leased address
// with dnsmasq's prefix on eth0, and the lease's values in the saved file.
#include "appliance_run.h"
#include "peers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::map<std::string, std::string> paramFile(const ApplianceRun& run)
{
    std::map<std::string, std::string> m;
    std::istringstream in(ApplianceRun::readFile(run.path("/etc/params.dat")));
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        auto trim = [](std::string s) {
            const size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
            return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
        };
        m[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    return m;
}

bool waitFor(const std::function<bool()>& cond, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

std::string macOf(ApplianceRun& run)
{
    std::string path = "/tmp/dhcp-e2e-mac." + std::to_string(getpid());
    run.netns().runInAppliance("cat /sys/class/net/eth0/address > " + path);
    std::string mac = ApplianceRun::readFile(path);
    unlink(path.c_str());
    while (!mac.empty() && (mac.back() == '\n' || mac.back() == ' '))
        mac.pop_back();
    return mac;
}

TEST(DhcpAppliance, LeaseFromDnsmasq)
{
    ApplianceRun run("295", false);
    ASSERT_TRUE(run.ready());
    run.write("/etc/params.dat", "ip_dhcp = on\n");
    peers::DhcpOptions o;
    o.dev = run.netns().peerIfName();
    auto server = peers::startDhcp(run.netns().peerNs(), o);
    ASSERT_TRUE(server);
    ASSERT_TRUE(run.start());
    const bool leased = waitFor([&] { return paramFile(run)["ip_setby"] == "dhcp"; }, 30000);
    const std::string log = peers::dhcpLog(*server);
    ASSERT_TRUE(leased) << run.output() << log;
    const std::string mac = macOf(run);
    for (const char* step : {"DHCPDISCOVER", "DHCPOFFER", "DHCPREQUEST", "DHCPACK"})
        EXPECT_NE(log.find(std::string(step) + "(" + o.dev + ")"), std::string::npos) << step << "\n" << log;
    EXPECT_NE(log.find("DHCPACK(" + o.dev + ") "), std::string::npos);
    EXPECT_NE(log.find(mac), std::string::npos) << mac << "\n" << log;

    auto saved = paramFile(run);
    const std::string addr = saved["ip_addr"];
    EXPECT_EQ(saved["ip_dhcp_addr"], addr);
    EXPECT_EQ(addr.rfind("198.18.0.1", 0), 0u) << addr;
    EXPECT_EQ(saved["ip_router"], "198.18.0.1");
    EXPECT_EQ(saved["dns_primary"], "198.18.0.53");
    EXPECT_EQ(saved["dns_domain"], "dnsmasq.test");
    EXPECT_EQ(saved["smtp_srv"], "198.18.0.25");
    EXPECT_EQ(saved["pop3_srv"], "198.18.0.110");
    EXPECT_EQ(saved["ntp_server"], "198.18.0.123");
    EXPECT_EQ(run.netns().runInAppliance("ip -4 addr show dev eth0 | grep -q 'inet " + addr + "/24 '"), 0)
        << run.output();
    EXPECT_EQ(run.netns().runInAppliance("ip -4 route show default | grep -q 'via 198.18.0.1 dev eth0'"), 0);
    EXPECT_EQ(run.stop(SIGTERM), 0) << run.output();
}

}  // namespace

namespace {
// The IPv4 addresses of the appliance's eth0, "a.b.c.d/len " each.
std::string ethAddrOf(ApplianceRun& run)
{
    std::string path = "/tmp/dhcp-e2e-addr." + std::to_string(getpid());
    run.netns().runInAppliance("ip -4 -o addr show dev eth0 > " + path);
    std::istringstream in(ApplianceRun::readFile(path));
    unlink(path.c_str());
    std::string line, a;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string x;
        while (w >> x)
            if (x == "inet" && (w >> x))
                a += x + " ";
    }
    return a;
}

// A restart of the appliance on its kept root against dnsmasq in its
// default settings (it pings an address before offering it) with a fixed
// entry for the appliance, restarted meanwhile (so it holds no record of
// the lease: as after a restart of the server or once its lease ran out
// there; it then ignores the stored lease's request, RFC 2131 4.3.2). The
// appliance keeps its address while it discovers, and never falls back to
// link-local on the way to its fixed address.
struct WarmStartCase {
    const char* name;
    bool fixedFirst;  // the fixed entry also for the first lease
};

class DhcpWarmStartFixedHost : public ::testing::TestWithParam<WarmStartCase> {};

TEST_P(DhcpWarmStartFixedHost, ReachesTheFixedAddressWithoutLinkLocal)
{
    const WarmStartCase& c = GetParam();
    const std::string fixed = "198.18.0.60";
    ApplianceRun run("295", false);
    ASSERT_TRUE(run.ready());
    run.write("/etc/params.dat", "ip_dhcp = on\n");
    peers::DhcpOptions o;
    o.dev = run.netns().peerIfName();
    o.noPing = false;
    const std::string mac = macOf(run);
    if (c.fixedFirst)
        o.hosts = {mac + "," + fixed};
    auto server = peers::startDhcp(run.netns().peerNs(), o);
    ASSERT_TRUE(server);
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(waitFor([&] { return paramFile(run)["ip_setby"] == "dhcp"; }, 30000))
        << run.output();
    const std::string first = paramFile(run)["ip_addr"];
    if (c.fixedFirst) {
        EXPECT_EQ(first, fixed);
    } else {
        EXPECT_EQ(first.rfind("198.18.0.1", 0), 0u) << first;
    }
    ASSERT_EQ(run.stop(SIGTERM), 0) << run.output();

    server.reset();
    o.hosts = {mac + "," + fixed};
    server = peers::startDhcp(run.netns().peerNs(), o);
    ASSERT_TRUE(server);
    ASSERT_TRUE(run.start());
    // Every 200 ms until dnsmasq acknowledged the fixed address: eth0 holds
    // the stored address, then the fixed one; never a link-local one.
    const auto started = std::chrono::steady_clock::now();
    const auto end = started + std::chrono::seconds(25);
    std::string seen, last;
    bool settled = false;
    while (std::chrono::steady_clock::now() < end && !settled) {
        const std::string now = ethAddrOf(run);
        if (now != last && !now.empty())
            seen += now + "| ";
        last = now;
        settled = now == fixed + "/24 " && paramFile(run)["ip_addr"] == fixed &&
            peers::dhcpLog(*server).find("DHCPACK(" + o.dev + ") " + fixed) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const std::string log = peers::dhcpLog(*server);
    ASSERT_TRUE(settled) << seen << "\n" << run.output() << log;
    std::printf("[ measured ] %s: fixed address acknowledged %.1f s after the restart\n", c.name,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    EXPECT_EQ(seen.find("169.254."), std::string::npos) << seen;
    EXPECT_EQ(run.output().find("### DHCP RESET"), std::string::npos) << run.output();
    EXPECT_EQ(log.find("disabling DHCP static address"), std::string::npos) << log;
    EXPECT_NE(log.find("DHCPACK(" + o.dev + ") " + fixed + " " + mac), std::string::npos) << log;
    auto saved = paramFile(run);
    EXPECT_EQ(saved["ip_dhcp_addr"], fixed);
    EXPECT_EQ(saved["ip_setby"], "dhcp");
    EXPECT_EQ(run.netns().runInPeer("ping -c 1 -W 1 " + fixed + " >/dev/null"), 0);
    EXPECT_EQ(run.stop(SIGTERM), 0) << run.output();
}

INSTANTIATE_TEST_SUITE_P(Restarts, DhcpWarmStartFixedHost,
                         ::testing::Values(WarmStartCase{"FixedEntryAddedAfterAPoolLease", false},
                                           WarmStartCase{"FixedEntryAllAlong", true}),
                         [](const ::testing::TestParamInfo<WarmStartCase>& i) {
                             return std::string(i.param.name);
                         });
}  // namespace

namespace {
// A warm start while no DHCP server answers: the stored address stays as
// long as its lease lasts, discovery goes on, and a server back in time
// confirms the address; a lease that runs out meanwhile ends in link-local.
class DhcpWarmStartKeepsLease : public ::testing::Test {
protected:
    // eth0's addresses every 200 ms until until() holds or ms passed; the
    // distinct ones seen, in order, into seen.
    bool watch(ApplianceRun& run, int ms, std::string& seen, const std::function<bool(const std::string&)>& until)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::string last;
        while (std::chrono::steady_clock::now() < end) {
            const std::string now = ethAddrOf(run);
            if (now != last && !now.empty())
                seen += now + "| ";
            last = now;
            if (until(now))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }
    static size_t resets(const std::string& output)
    {
        size_t n = 0;
        for (size_t at = output.find("### DHCP RESET"); at != std::string::npos;
             at = output.find("### DHCP RESET", at + 1))
            ++n;
        return n;
    }
};

TEST_F(DhcpWarmStartKeepsLease, DnsmasqStoppedAcrossTheRestart)
{
    ApplianceRun run("295", false);
    ASSERT_TRUE(run.ready());
    run.write("/etc/params.dat", "ip_dhcp = on\n");
    peers::DhcpOptions o;
    o.dev = run.netns().peerIfName();
    o.leaseTime = "1h";
    auto server = peers::startDhcp(run.netns().peerNs(), o);
    ASSERT_TRUE(server);
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(waitFor([&] { return paramFile(run)["ip_setby"] == "dhcp"; }, 30000)) << run.output();
    const std::string leased = paramFile(run)["ip_addr"];
    ASSERT_EQ(run.stop(SIGTERM), 0) << run.output();
    server.reset();

    // Without a server for longer than the request and one discovery
    // (5 s each), where the box used to give the address up.
    ASSERT_TRUE(run.start());
    std::string seen;
    watch(run, 14000, seen, [](const std::string&) { return false; });
    EXPECT_EQ(seen, leased + "/24 | ") << run.output();
    EXPECT_EQ(resets(run.output()), 0u) << run.output();
    EXPECT_NE(run.output().find("lease of " + leased + " kept for"), std::string::npos) << run.output();
    EXPECT_EQ(paramFile(run)["ip_dhcp_addr"], leased);
    EXPECT_EQ(run.netns().runInPeer("ping -c 1 -W 1 " + leased + " >/dev/null"), 0);

    // The server back: the box, still asking, gets its address confirmed.
    server = peers::startDhcp(run.netns().peerNs(), o);
    ASSERT_TRUE(server);
    const std::string ack = "DHCPACK(" + o.dev + ") " + leased;
    ASSERT_TRUE(waitFor([&] { return peers::dhcpLog(*server).find(ack) != std::string::npos; }, 15000))
        << peers::dhcpLog(*server) << run.output();
    EXPECT_EQ(ethAddrOf(run), leased + "/24 ");
    EXPECT_EQ(resets(run.output()), 0u) << run.output();
    EXPECT_EQ(run.stop(SIGTERM), 0) << run.output();
}

TEST_F(DhcpWarmStartKeepsLease, LinkLocalOnlyOnceTheLeaseRanOut)
{
    constexpr int kLease = 20;
    ApplianceRun run("295", false);
    ASSERT_TRUE(run.ready());
    run.write("/etc/params.dat", "ip_dhcp = on\n");
    auto server = peers::startDhcpScript(run.netns().peerNs(), run.netns().peerIfName(),
                                         {"--lease", std::to_string(kLease)});
    ASSERT_TRUE(server);
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(waitFor([&] { return paramFile(run)["ip_setby"] == "dhcp"; }, 30000)) << run.output();
    const auto granted = std::chrono::steady_clock::now();
    const std::string leased = paramFile(run)["ip_addr"];
    ASSERT_EQ(run.stop(SIGTERM), 0) << run.output();
    server.reset();

    ASSERT_TRUE(run.start());
    std::string seen;
    const bool fell = watch(run, (kLease + 12) * 1000, seen, [](const std::string& a) {
        return a.rfind("169.254.", 0) == 0;
    });
    const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - granted).count();
    ASSERT_TRUE(fell) << seen << "\n" << run.output();
    std::printf("[ measured ] link-local %.1f s after the %d-s lease was granted\n", at, kLease);
    EXPECT_GE(at, kLease - 1.0) << seen;
    EXPECT_EQ(seen.find(leased + "/24 | "), 0u) << seen;
    EXPECT_EQ(resets(run.output()), 1u) << run.output();
    // Saved a moment after the address is on eth0.
    EXPECT_TRUE(waitFor([&] { return paramFile(run)["ip_setby"] == "zconf"; }, 5000));
    EXPECT_EQ(paramFile(run)["ip_dhcp_addr"], "0.0.0.0");
    EXPECT_EQ(run.stop(SIGTERM), 0) << run.output();
}
}  // namespace
