// The appliance with ip_dhcp on and no stored address, against dnsmasq on
// the peer end: the whole exchange in dnsmasq's log, the leased address
// with dnsmasq's prefix on eth0, and the lease's values in the saved file.
#include "appliance_run.h"
#include "peers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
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
