// Leases no host can use, from the scripted server and from dnsmasq, in
// namespaces of the test's own: an offer or acknowledgement of an address
// no host can have is ignored (the client asks again; a lost lease falls
// back to link-local), and a router, name server or mask of that kind is
// left out of a lease that is taken. The appliance stays reachable at the
// address it had, and nothing unusable is saved.
#include "client_fixture.h"
#include "param_access.h"
#include "paramdefs.h"
#include "params_fixture.h"
#include "ptable.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using peers::dhcpScriptLog;

constexpr int64_t kShortReplyTicks = 150;  // 1.5 s instead of 5 s

std::vector<std::string> requestsFor(const peers::Server& s, const std::string& addr)
{
    std::vector<std::string> r;
    for (const std::string& l : dhcpScriptLog(s))
        if (l.find(" REQUEST ") != std::string::npos &&
            l.find(" req=" + addr + " ") != std::string::npos)
            r.push_back(l);
    return r;
}

class DhcpLeaseSanityClient : public DhcpClientTest {
protected:
    // Addresses a lease writes, each as saved: none holds addr (0.0.0.0,
    // "none" for all but ip_addr, is checked in ip_addr only).
    static void expectNothingSaved(const std::string& addr)
    {
        for (const char* key :
             {"ip_addr", "ip_dhcp_addr", "ip_router", "dns_primary", "dns_secondary"})
            if (addr != "0.0.0.0" || std::string(key) == "ip_addr") {
                EXPECT_NE(savedParam(key), addr) << key;
            }
    }
    // The monitoring lines so far that contain text.
    static std::vector<std::string> moniLines(const std::string& text)
    {
        std::vector<std::string> r;
        const std::string logs =
            out("cat " + dhcpTestRoot() + "/var/moni/monitor/*.log 2>/dev/null");
        size_t from = 0;
        while (from < logs.size()) {
            size_t end = logs.find('\n', from);
            if (end == std::string::npos)
                end = logs.size();
            const std::string line = logs.substr(from, end - from);
            if (line.find(text) != std::string::npos)
                r.push_back(line);
            from = end + 1;
        }
        return r;
    }
};

// One discovery round each, in this order, from one scripted server; the
// client (link-local, no lease) asks again after each one. A silent round
// follows (the last round's checks run meanwhile), then a usable lease is
// offered and taken.
struct Round {
    const char* name;
    const char* spec;     // the server's --round
    const char* refused;  // the address the round offers or grants
    const char* reply;    // the reply that carries it
};

const Round kRounds[] = {
    {"Zero", "offer=0.0.0.0", "0.0.0.0", "OFFER"},
    {"LimitedBroadcast", "offer=255.255.255.255", "255.255.255.255", "OFFER"},
    {"Multicast", "offer=224.0.0.251", "224.0.0.251", "OFFER"},
    {"ClassE", "offer=240.0.0.1", "240.0.0.1", "OFFER"},
    {"Loopback", "offer=127.0.0.1", "127.0.0.1", "OFFER"},
    {"NetworkAddress", "offer=198.18.0.0", "198.18.0.0", "OFFER"},
    {"SubnetBroadcast", "offer=198.18.0.255", "198.18.0.255", "OFFER"},
    {"BroadcastOfOfferedMask", "offer=198.18.0.127,mask=255.255.255.128", "198.18.0.127", "OFFER"},
    {"AckLimitedBroadcast", "offer=198.18.0.120,ack=255.255.255.255", "255.255.255.255", "ACK"},
    {"AckZero", "offer=198.18.0.120,ack=0.0.0.0", "0.0.0.0", "ACK"},
    {"BootpReply", "offer=255.255.255.255,bootp", "255.255.255.255", "OFFER"},
};

TEST_F(DhcpLeaseSanityClient, RefusedAddressesAreIgnored)
{
    std::vector<std::string> args;
    for (const Round& r : kRounds) {
        args.push_back("--round");
        args.push_back(r.spec);
    }
    args.push_back("--round");
    args.push_back("silent");
    auto server = peers::startDhcpScript(peer_, "peer0", args);
    ASSERT_TRUE(server);
    ASSERT_TRUE(startClient(kShortReplyTicks));
    const size_t rounds = sizeof kRounds / sizeof kRounds[0];
    for (size_t k = 0; k < rounds; ++k) {
        const Round& r = kRounds[k];
        SCOPED_TRACE(r.name);
        // The next DISCOVER: the client went on as if nothing had come.
        ASSERT_TRUE(waitUntil([&] { return linesOf(*server, "DISCOVER").size() >= k + 2; }, 10000))
            << all(dhcpScriptLog(*server));
        const auto discovers = linesOf(*server, "DISCOVER");
        // The refused reply was on the wire while the client still waited
        // for it (not too late to count).
        std::string carrier;
        for (const std::string& l : dhcpScriptLog(*server))
            if (timeOf(l) >= timeOf(discovers[k]) && timeOf(l) < timeOf(discovers[k + 1]) &&
                field(l, "reply") == r.reply)
                carrier = l;
        ASSERT_FALSE(carrier.empty()) << all(dhcpScriptLog(*server));
        EXPECT_EQ(field(carrier, "yiaddr"), r.refused);
        EXPECT_LT(std::atof(field(carrier, "sent").c_str()), timeOf(discovers[k + 1]))
            << all(dhcpScriptLog(*server));
        if (std::string(r.reply) == "OFFER") {
            EXPECT_TRUE(requestsFor(*server, r.refused).empty()) << all(dhcpScriptLog(*server));
        }

        EXPECT_EQ(ethAddr(), "169.254.10.20/24");
        EXPECT_EQ(paramText(pk::ip_addr), "169.254.10.20");
        EXPECT_EQ(paramText(pk::ip_setby), "zconf");
        EXPECT_EQ(paramText(pk::ip_dhcp_addr), "0.0.0.0");
        EXPECT_EQ(defaultRoute().find(r.refused), std::string::npos) << defaultRoute();
        expectNothingSaved(r.refused);
        EXPECT_TRUE(peerReaches("169.254.10.20"));
    }
    // Past the rounds: a usable lease, taken.
    ASSERT_TRUE(waitUntil([] { return paramText(pk::ip_setby) == "dhcp"; }, 10000))
        << all(dhcpScriptLog(*server));
    EXPECT_EQ(ethAddr(), "198.18.0.120/24");
    EXPECT_TRUE(peerReaches("198.18.0.120"));
}

// INIT-REBOOT: the stored lease acknowledged with an address no host can
// have is as good as unanswered: link-local, reachable, saved.
TEST_F(DhcpLeaseSanityClient, RefusedRebootAckFallsBackToLinkLocal)
{
    for (const char* refused : {"255.255.255.255", "0.0.0.0", "198.18.0.255"}) {
        SCOPED_TRACE(refused);
        IpAddr old("198.18.0.200");
        ASSERT_TRUE(old.assign(&ifc, "dhcp", true));
        ASSERT_TRUE(paramSet(pk::ip_dhcp_addr, "198.18.0.200"));
        paramTable().commitAndSave();
        // Every discovery is answered the same way.
        const std::string round = std::string("offer=") + refused;
        auto server = peers::startDhcpScript(peer_, "peer0", {"--round", round, "--round", round});
        ASSERT_TRUE(server);
        ASSERT_TRUE(startClient(kShortReplyTicks));
        const bool fell = waitUntil([] { return paramText(pk::ip_setby) == "zconf"; }, 10000);
        ASSERT_TRUE(stopClient());
        ASSERT_TRUE(fell) << all(dhcpScriptLog(*server));
        const auto acked = requestsFor(*server, "198.18.0.200");
        ASSERT_FALSE(acked.empty()) << all(dhcpScriptLog(*server));
        EXPECT_EQ(field(acked[0], "reply"), "ACK");
        EXPECT_EQ(field(acked[0], "yiaddr"), refused);

        const std::string now = paramText(pk::ip_addr);
        EXPECT_EQ(now.rfind("169.254.", 0), 0u) << now;
        EXPECT_EQ(ethAddr(), now + "/24");
        EXPECT_EQ(savedParam("ip_addr"), now);
        EXPECT_EQ(savedParam("ip_dhcp_addr"), "0.0.0.0");
        expectNothingSaved(refused);
        EXPECT_TRUE(peerReaches(now));
        server.reset();
        resetDhcpParams();
        ASSERT_TRUE(paramSet(pk::ip_dhcp, "on"));
        paramTable().commit();
    }
}

// A renewal acknowledged with an address no host can have: the lease is
// kept (reachable at its address) until it runs out, then link-local.
TEST_F(DhcpLeaseSanityClient, RefusedRenewalKeepsTheLeaseUntilItEnds)
{
    auto server = peers::startDhcpScript(peer_, "peer0",
                                         {"--lease", "4", "--round", "renew=255.255.255.255",
                                          "--round", "silent"});
    ASSERT_TRUE(server);
    ASSERT_TRUE(startClient(kShortReplyTicks));
    ASSERT_TRUE(waitUntil([] { return paramText(pk::ip_setby) == "dhcp"; }, 10000))
        << all(dhcpScriptLog(*server));
    // A renewal (ciaddr set) answered with the refused address.
    auto refusedRenewal = [&] {
        for (const std::string& l : dhcpScriptLog(*server))
            if (field(l, "ciaddr") == "198.18.0.120" && field(l, "yiaddr") == "255.255.255.255")
                return true;
        return false;
    };
    ASSERT_TRUE(waitUntil(refusedRenewal, 8000)) << all(dhcpScriptLog(*server));
    EXPECT_EQ(paramText(pk::ip_addr), "198.18.0.120");
    EXPECT_EQ(ethAddr(), "198.18.0.120/24");
    EXPECT_TRUE(peerReaches("198.18.0.120"));
    // The lease runs out unrenewed; the discoveries after it go unanswered.
    ASSERT_TRUE(waitUntil([] { return paramText(pk::ip_setby) == "zconf"; }, 10000))
        << all(dhcpScriptLog(*server));
    const std::string now = paramText(pk::ip_addr);
    EXPECT_EQ(now.rfind("169.254.", 0), 0u) << now;
    // The link-local address is chosen first and set on eth0 after its probes.
    EXPECT_TRUE(waitUntil([&] { return ethAddr().rfind(now + "/", 0) == 0; }, 15000))
        << ipOut("addr show dev eth0");
    EXPECT_TRUE(peerReaches(now)) << ipOut("addr show dev eth0") << ipOut("route show");
    expectNothingSaved("255.255.255.255");
}

// dnsmasq leases a usable address with an unusable router, name server or
// mask: the address is taken, the value left out, and the lease's
// monitoring line names it. The first row is dnsmasq's usual lease: nothing left out.
struct ValuesRow {
    const char* name;
    const char* router;
    const char* dns;
    const char* mask;        // "" dnsmasq's own
    const char* dnsPrimary;  // afterwards
    const char* dnsSecondary;
    const char* dropped;  // the monitoring line's list, "" no line
};

TEST_F(DhcpLeaseSanityClient, UnusableValuesLeftOutOfTheLease)
{
    const ValuesRow rows[] = {
        {"Usable", "198.18.0.1", "198.18.0.53,198.18.0.54", "", "198.18.0.53", "198.18.0.54", ""},
        {"BroadcastRouterMulticastServerOddMask", "255.255.255.255", "224.0.0.251,198.18.0.54",
         "255.0.255.0", "198.18.0.54", "0.0.0.0",
         "mask 255.0.255.0,router 255.255.255.255,dns 224.0.0.251"},
        {"SubnetBroadcastRouterLoopbackServerHostMask", "198.18.0.255", "127.0.0.53",
         "255.255.255.255", "198.18.0.9", "198.18.0.10",
         "mask 255.255.255.255,router 198.18.0.255,dns 127.0.0.53"},
        {"ClassERouterSecondServerOnNetworkAddress", "240.0.0.1", "198.18.0.53,198.18.0.0", "",
         "198.18.0.53", "0.0.0.0", "router 240.0.0.1,dns 198.18.0.0"},
    };
    ASSERT_TRUE(paramSet(pk::monitoring, "on"));
    ASSERT_TRUE(paramSet(pk::moniflags, "31"));
    for (const ValuesRow& row : rows) {
        SCOPED_TRACE(row.name);
        // What the administrator had set before.
        ASSERT_TRUE(paramSet(pk::ip_router, "198.18.0.1"));
        ASSERT_TRUE(paramSet(pk::dns_primary, "198.18.0.9"));
        ASSERT_TRUE(paramSet(pk::dns_secondary, "198.18.0.10"));
        paramTable().commitAndSave();
        peers::DhcpOptions o;
        o.router = row.router;
        o.dns = row.dns;
        o.mask = row.mask;
        auto server = peers::startDhcp(peer_, o);
        ASSERT_TRUE(server);
        const size_t before = moniLines("DHCP lease ").size();
        ASSERT_TRUE(startClient());
        const bool leased = waitUntil([] { return paramText(pk::ip_setby) == "dhcp"; }, 15000);
        ASSERT_TRUE(stopClient());
        ASSERT_TRUE(leased) << peers::dhcpLog(*server);

        const std::string addr = paramText(pk::ip_addr);
        EXPECT_EQ(addr.rfind("198.18.0.1", 0), 0u) << addr;
        EXPECT_EQ(ethAddr(), addr + "/24");
        EXPECT_TRUE(peerReaches(addr));
        EXPECT_NE(defaultRoute().find("default via 198.18.0.1 dev eth0"), std::string::npos)
            << defaultRoute();
        const struct {
            const char* key;
            std::string value;
        } saved[] = {{"ip_addr", addr},
                     {"ip_pfxlen", "24"},
                     {"ip_router", "198.18.0.1"},
                     {"dns_primary", row.dnsPrimary},
                     {"dns_secondary", row.dnsSecondary}};
        for (const auto& s : saved)
            EXPECT_EQ(savedParam(s.key), s.value) << s.key;

        // One line per acknowledgement (the lease, and the renewal its
        // reload asks for), each naming what was left out.
        const auto lines = moniLines("DHCP lease ");
        ASSERT_GT(lines.size(), before);
        for (size_t i = before; i < lines.size(); ++i) {
            const std::string& l = lines[i];
            EXPECT_NE(l.find("DHCP lease " + addr + " from server 198.18.0.1, changed: "),
                      std::string::npos)
                << l;
            if (*row.dropped) {
                EXPECT_NE(l.find(", unusable values dropped: " + std::string(row.dropped)),
                          std::string::npos)
                    << l;
            } else {
                EXPECT_EQ(l.find("unusable"), std::string::npos) << l;
            }
        }
        server.reset();
        resetDhcpParams();
        ASSERT_TRUE(paramSet(pk::ip_dhcp, "on"));
        IpAddr ll("169.254.10.20");
        ASSERT_TRUE(ll.assign(&ifc, "zconf", true));
        paramTable().commit();
    }
}

}  // namespace
