// The access filter in the kernel's tables of a test namespace: the rules
// as the save tools print them, traffic from the peer namespace that gets
// through or is dropped at each level, the flush, and the commit time of
// a full filter.
#include "access_filter.h"
#include "filter_fixture.h"
#include "netns_fixture.h"
#include "param_access.h"
#include "paramdefs.h"
#include "peer_process.h"
#include "ptable.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {
const char kListedMac[] = "02:00:00:00:00:0a";

class AccessFilterNetns : public NetnsTest, protected FilterSettings {
protected:
    void SetUp() override
    {
        NetnsTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(threadInOwnNetns());
        setUpSettings();
        ASSERT_EQ(ip("addr add 198.18.0.2/24 dev eth0"), 0);
        ASSERT_EQ(ip("addr add 2001:db8::2/64 dev eth0 nodad"), 0);
        ASSERT_EQ(peerIp("addr add 198.18.0.1/24 dev peer0"), 0);
        ASSERT_EQ(peerIp("addr add 198.18.0.3/24 dev peer0"), 0);
        ASSERT_EQ(peerIp("addr add 2001:db8::1/64 dev peer0 nodad"), 0);
        ASSERT_EQ(peerIp("addr add 2001:db8::3/64 dev peer0 nodad"), 0);
    }
    void TearDown() override
    {
        peers_.clear();
        tearDownSettings();
        NetnsTest::TearDown();
    }

    // The rules of a family as its save tool prints them, without the
    // comment lines and the counters.
    std::string saved(bool v6) const
    {
        return out("ip netns exec " + ns_ + (v6 ? " ip6tables-legacy-save" : " iptables-legacy-save") +
                   " -t filter | grep -v '^#' | sed 's/ \\[[0-9]*:[0-9]*\\]$//'");
    }
    std::string rules(bool v6) const
    {
        return out("ip netns exec " + ns_ + (v6 ? " ip6tables-legacy-save" : " iptables-legacy-save") +
                   " -t filter | grep '^-A'");
    }

    // A peer in the appliance's (here) or the peer namespace.
    th::Peer& peer(const std::vector<std::string>& argv, bool inPeer)
    {
        peers_.push_back(std::make_unique<th::Peer>());
        EXPECT_TRUE(peers_.back()->start(argv, inPeer ? peer_ : ns_, argv[0]));
        return *peers_.back();
    }
    void tcpListeners(const std::vector<int>& ports)
    {
        for (int port : ports) {
            th::Peer& p = peer({"socat", "-u", "TCP6-LISTEN:" + std::to_string(port) + ",fork,reuseaddr",
                                "OPEN:/dev/null"},
                               false);
            ASSERT_TRUE(p.waitTcp(port));
        }
    }
    // A TCP connect from the peer namespace, from source to the appliance.
    bool connects(const std::string& source, int port) const
    {
        const bool v6 = source.find(':') != std::string::npos;
        const std::string target = v6 ? "TCP6:[2001:db8::2]:" : "TCP4:198.18.0.2:";
        const std::string bind = v6 ? "[" + source + "]" : source;
        return sh("ip netns exec " + peer_ + " socat -u /dev/null " + target + std::to_string(port) +
                  ",bind=" + bind + ",connect-timeout=1 2>/dev/null") == 0;
    }
    // A UDP datagram from source reaches the appliance's listener on port.
    bool udpArrives(const std::string& source, int port)
    {
        const std::string file = root + "/udp" + std::to_string(port);
        th::Peer& p = peer({"socat", "-u", "UDP4-RECV:" + std::to_string(port), "CREATE:" + file}, false);
        if (!p.waitUdp(port))
            return false;
        sh("echo hello | ip netns exec " + peer_ + " socat -u - UDP4-SENDTO:198.18.0.2:" + std::to_string(port) +
           ",bind=" + source);
        for (int i = 0; i < 10; ++i) {
            if (out("cat " + file + " 2>/dev/null") == "hello\n")
                return true;
            usleep(50000);
        }
        return false;
    }
    void apply(const std::vector<std::string>& ips, const std::vector<std::string>& macs, const char* level)
    {
        ipRows(ips);
        macRows(macs);
        set("protection_level", level);
        paramTable().commit();
        ASSERT_TRUE(applyIpFilter());
    }

private:
    std::vector<std::unique_ptr<th::Peer>> peers_;
};

TEST_F(AccessFilterNetns, SavedRulesEqualTheGoldenText)
{
    apply({"198.18.0.1", "2001:db8::1/64"}, {kListedMac}, "protec_dsv");
    EXPECT_EQ(saved(false),
              "*filter\n"
              ":INPUT ACCEPT\n"
              ":FORWARD ACCEPT\n"
              ":OUTPUT ACCEPT\n"
              "-A INPUT -s 198.18.0.1/32 -j ACCEPT\n"
              "-A INPUT -m mac --mac-source 02:00:00:00:00:0a -j ACCEPT\n"
              "-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
              "-A INPUT -p tcp -m multiport --dports 9200,9443 -j DROP\n"
              "COMMIT\n");
    EXPECT_EQ(saved(true),
              "*filter\n"
              ":INPUT ACCEPT\n"
              ":FORWARD ACCEPT\n"
              ":OUTPUT ACCEPT\n"
              "-A INPUT -s 2001:db8::/64 -j ACCEPT\n"
              "-A INPUT -m mac --mac-source 02:00:00:00:00:0a -j ACCEPT\n"
              "-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
              "-A INPUT -p tcp -m multiport --dports 9200,9443 -j DROP\n"
              "COMMIT\n");
}

TEST_F(AccessFilterNetns, LevelsInTheSaveTools)
{
    apply({"10.1.2.3/16", "2001:db8::1"}, {}, "protec_all");
    EXPECT_EQ(rules(false),
              "-A INPUT -s 10.1.0.0/16 -j ACCEPT\n"
              "-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
              "-A INPUT -j DROP\n");
    EXPECT_EQ(rules(true),
              "-A INPUT -s 2001:db8::1/128 -j ACCEPT\n"
              "-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
              "-A INPUT -p ipv6-icmp -m icmp6 --icmpv6-type 133 -j ACCEPT\n"
              "-A INPUT -p ipv6-icmp -m icmp6 --icmpv6-type 134 -j ACCEPT\n"
              "-A INPUT -p ipv6-icmp -m icmp6 --icmpv6-type 135 -j ACCEPT\n"
              "-A INPUT -p ipv6-icmp -m icmp6 --icmpv6-type 136 -j ACCEPT\n"
              "-A INPUT -j DROP\n");
    ASSERT_TRUE(flushInputChains());
    set("protection_level", "protec_tcp");
    paramTable().commit();
    ASSERT_TRUE(applyIpFilter());
    EXPECT_EQ(rules(false),
              "-A INPUT -s 10.1.0.0/16 -j ACCEPT\n"
              "-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
              "-A INPUT -p tcp -j DROP\n");
}

TEST_F(AccessFilterNetns, FlushEmptiesBothChains)
{
    apply({"198.18.0.1", "2001:db8::1"}, {kListedMac}, "protec_all");
    ASSERT_NE(rules(false), "");
    EXPECT_TRUE(flushInputChains());
    EXPECT_EQ(rules(false), "");
    EXPECT_EQ(rules(true), "");
}

// protec_dsv: unlisted sources lose only the USB server's ports.
TEST_F(AccessFilterNetns, ServerPortsDroppedForUnlistedSources)
{
    tcpListeners({9200, 9443, 80});
    apply({"198.18.0.1", "2001:db8::1"}, {}, "protec_dsv");
    struct Case {
        const char* source;
        int port;
        bool through;
    };
    for (const Case& c : {Case{"198.18.0.3", 9200, false}, Case{"198.18.0.3", 9443, false},
                          Case{"198.18.0.3", 80, true}, Case{"198.18.0.1", 9200, true},
                          Case{"198.18.0.1", 9443, true}, Case{"198.18.0.1", 80, true},
                          Case{"2001:db8::3", 9200, false}, Case{"2001:db8::3", 80, true},
                          Case{"2001:db8::1", 9443, true}})
        EXPECT_EQ(connects(c.source, c.port), c.through) << c.source << " port " << c.port;
}

TEST_F(AccessFilterNetns, ListedMacLetsAnUnlistedAddressThrough)
{
    tcpListeners({9200});
    ASSERT_EQ(peerIp(std::string("link set peer0 address ") + kListedMac), 0);
    apply({"198.18.0.1"}, {kListedMac}, "protec_dsv");
    EXPECT_TRUE(connects("198.18.0.3", 9200));
    EXPECT_TRUE(connects("2001:db8::3", 9200));
}

TEST_F(AccessFilterNetns, TcpLevelDropsAllTcpOfUnlistedSources)
{
    tcpListeners({80});
    apply({"198.18.0.1"}, {}, "protec_tcp");
    EXPECT_FALSE(connects("198.18.0.3", 80));
    EXPECT_TRUE(connects("198.18.0.1", 80));
    EXPECT_TRUE(udpArrives("198.18.0.3", 5000));
}

// protec_all drops everything of unlisted sources, but the answers to the
// appliance's own connections and IPv6 neighbour discovery still come in.
TEST_F(AccessFilterNetns, AllLevelKeepsOwnConnectionsAndNeighbourDiscovery)
{
    apply({"198.18.0.1", "2001:db8::1"}, {}, "protec_all");
    EXPECT_FALSE(udpArrives("198.18.0.3", 5001));
    EXPECT_TRUE(udpArrives("198.18.0.1", 5002));
    th::Peer& server = peer({"socat", "-u", "TCP4-LISTEN:7000,bind=198.18.0.3,fork,reuseaddr", "OPEN:/dev/null"},
                            true);
    ASSERT_TRUE(server.waitTcp(7000));
    EXPECT_EQ(sh("socat -u /dev/null TCP4:198.18.0.3:7000,connect-timeout=2"), 0)
        << "the answer of an unlisted server to the appliance's own connection";
    // A fresh neighbour entry: the solicitation comes from a link-local
    // source, which no row lists.
    sh("ip -6 neigh flush dev eth0");
    sh("ip netns exec " + peer_ + " ip -6 neigh flush dev peer0");
    EXPECT_EQ(sh("ip netns exec " + peer_ + " ping -6 -c1 -W2 -I 2001:db8::1 2001:db8::2 >/dev/null"), 0);
    EXPECT_NE(sh("ip netns exec " + peer_ + " ping -6 -c1 -W1 -I 2001:db8::3 2001:db8::2 >/dev/null"), 0);
}

// The figure of a full filter: 64 address rows and 8 MACs.
TEST_F(AccessFilterNetns, FullFilterCommitTime)
{
    std::vector<std::string> ips, macs;
    for (int n = 1; n <= 64; ++n)
        ips.push_back("198.18." + std::to_string(100 + n / 32) + "." + std::to_string(n));
    for (int n = 1; n <= 8; ++n)
        macs.push_back("02:00:00:00:01:0" + std::to_string(n));
    ipRows(ips);
    macRows(macs);
    paramTable().commit();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(applyIpFilter());
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("access filter with 64 address and 8 MAC rows applied in %.1f ms\n", ms);
    RecordProperty("apply_ms", std::to_string(ms));
    const std::string v4 = rules(false), v6 = rules(true);
    EXPECT_EQ(std::count(v4.begin(), v4.end(), '\n'), 64 + 8 + 2);
    EXPECT_EQ(std::count(v6.begin(), v6.end(), '\n'), 8 + 2);
}
}  // namespace
