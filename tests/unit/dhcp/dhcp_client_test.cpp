// The Bootp task against dnsmasq and the scripted server, in namespaces of
// the test's own: leases, timers, fallbacks, restarts and foreign replies.
#include "client_fixture.h"
#include "hw_addr.h"
#include "ticks.h"
#include "param_access.h"
#include "paramdefs.h"
#include "ptable.h"
#include "params_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using peers::dhcpScriptLog;

bool hasText(const std::string& hay, const std::string& needle)
{
    return hay.find(needle) != std::string::npos;
}

// The lines answered with reply (ACK, NAK, OFFER).
std::vector<std::string> answered(const peers::Server& s, const std::string& reply)
{
    std::vector<std::string> r;
    for (const auto& l : dhcpScriptLog(s))
        if (hasText(l, "reply=" + reply))
            r.push_back(l);
    return r;
}

using DhcpClient = DhcpClientTest;

TEST_F(DhcpClient, LeaseFromDnsmasq)
{
    auto server = peers::startDhcp(peer_);
    ASSERT_TRUE(server);
    const int64_t before = getTicks();
    ASSERT_TRUE(startClient());
    ASSERT_TRUE(waitUntil([] { return paramText(pk::ip_setby) == "dhcp"; }, 15000)) << peers::dhcpLog(*server);
    const std::string leased = paramText(pk::ip_addr);
    ASSERT_EQ(leased.rfind("198.18.0.1", 0), 0u) << leased;
    const int host = std::atoi(leased.c_str() + leased.rfind('.') + 1);
    EXPECT_TRUE(host >= 100 && host <= 150) << leased;
    EXPECT_EQ(ethAddr(), leased + "/24");
    EXPECT_TRUE(hasText(defaultRoute(), "default via 198.18.0.1 dev eth0")) << defaultRoute();
    EXPECT_EQ(Bootp::lease.load(), 120);
    EXPECT_GE(Bootp::leaseAt.load(), before);

    // What the lease carries, in the saved file.
    ASSERT_TRUE(waitUntil([] { return savedParam("pop3_srv") == "198.18.0.110"; }, 3000));
    const struct {
        const char* key;
        std::string value;
    } saved[] = {
        {"ip_addr", leased},         {"ip_setby", "dhcp"},         {"ip_dhcp_addr", leased},
        {"ip_pfxlen", "24"},         {"ip_router", "198.18.0.1"},  {"dns_primary", "198.18.0.53"},
        {"dns_secondary", "198.18.0.54"}, {"dns_domain", "dnsmasq.test"}, {"ntp_server", "198.18.0.123"},
        {"smtp_srv", "198.18.0.25"}, {"pop3_srv", "198.18.0.110"},
    };
    for (const auto& row : saved)
        EXPECT_EQ(savedParam(row.key), row.value) << row.key;

    const std::string log = peers::dhcpLog(*server);
    HwAddr mac;
    ifc.getHwAddr(mac);
    char macText[18];
    mac.toText(macText);
    for (const char* step : {"DHCPDISCOVER(peer0)", "DHCPOFFER(peer0)", "DHCPREQUEST(peer0)", "DHCPACK(peer0)"})
        EXPECT_TRUE(hasText(log, std::string(step) + " " + leased + " " + macText) ||
                    hasText(log, std::string(step) + " " + macText))
            << step << "\n"
            << log;
}

// No server: a DISCOVER every 5 s, each a valid 576-byte broadcast; the
// address stays; PM_ADDRCHG does not cut a wait short; with ip_dhcp off the
// task ends at the top of its loop.
TEST_F(DhcpClient, WithoutServerDiscoversEveryFiveSeconds)
{
    ASSERT_TRUE(startCapture());
    ASSERT_TRUE(startClient());
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    post(PM_ADDRCHG);
    std::this_thread::sleep_for(std::chrono::milliseconds(18000));
    EXPECT_EQ(ethAddr(), "169.254.10.20/24");
    EXPECT_EQ(paramText(pk::ip_setby), "zconf");
    ASSERT_TRUE(paramSet(pk::ip_dhcp, "off"));
    EXPECT_TRUE(waitUntil([this] { return !clientRunning(); }, 6000)) << "ends at the top of its loop";

    const std::vector<std::string> frames = captureLines();
    ASSERT_GE(frames.size(), 4u) << all(frames);
    double last = -1;
    for (const std::string& f : frames) {
        EXPECT_TRUE(hasText(f, "ip=0.0.0.0>255.255.255.255 sport=68 iplen=576 ipsum=ok udpsum=ok type=1 "
                               "opts=53,55,12,61,255"))
            << f;
        const double t = timeOf(f);
        if (last >= 0) {
            EXPECT_NEAR(t - last, 5.0, 0.5) << all(frames);
        }
        last = t;
    }
}

// Replies that fail the acceptance test are dropped and the wait runs to
// its end: the client never requests, and discovers every 5 s.
TEST_F(DhcpClient, ForeignRepliesAreDropped)
{
    auto server = peers::startDhcpScript(peer_, "peer0", {"--foreign"});
    ASSERT_TRUE(server);
    ASSERT_TRUE(startClient());
    ASSERT_TRUE(waitUntil([&] { return linesOf(*server, "DISCOVER").size() >= 3; }, 14000)) << all(dhcpScriptLog(*server));
    const auto discovers = linesOf(*server, "DISCOVER");
    EXPECT_NEAR(timeOf(discovers[2]) - timeOf(discovers[1]), 5.0, 0.5);
    EXPECT_NEAR(timeOf(discovers[1]) - timeOf(discovers[0]), 5.0, 0.5);
    EXPECT_TRUE(linesOf(*server, "REQUEST").empty()) << all(dhcpScriptLog(*server));
    EXPECT_EQ(paramText(pk::ip_setby), "zconf");
    EXPECT_EQ(ethAddr(), "169.254.10.20/24");
}

// The lease timers as the server sends them. A lease that changed the
// parameters is renewed once at once (the reload the lease announces also
// ends the client's wait); the timers count from that renewal's ACK.
struct TimerCase {
    const char* name;
    std::vector<std::string> args;
    double renewAt;   // unicast REQUEST after the last ACK; < 0: none
    double rebindAt;  // broadcast REQUEST after the last ACK; < 0: not checked
    double quietFor;  // seconds without a request (infinite lease)
};

class DhcpClientTimers : public DhcpClientTest, public ::testing::WithParamInterface<TimerCase> {};

TEST_P(DhcpClientTimers, RequestTimes)
{
    const TimerCase& c = GetParam();
    auto server = peers::startDhcpScript(peer_, "peer0", c.args);
    ASSERT_TRUE(server);
    ASSERT_TRUE(startClient());
    ASSERT_TRUE(waitUntil([&] { return answered(*server, "ACK").size() >= 2; }, 15000)) << all(dhcpScriptLog(*server));
    const double acked = timeOf(answered(*server, "ACK")[1]);
    if (c.quietFor > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(int(c.quietFor * 1000)));
        EXPECT_EQ(linesOf(*server, "REQUEST").size(), 2u) << all(dhcpScriptLog(*server));
        EXPECT_EQ(Bootp::lease.load(), 0);
        EXPECT_EQ(paramText(pk::ip_setby), "dhcp");
        return;
    }
    ASSERT_TRUE(waitUntil([&] { return linesOf(*server, "REQUEST").size() >= (c.rebindAt > 0 ? 4u : 3u); },
                          int((c.rebindAt > 0 ? c.rebindAt : c.renewAt) * 1000) + 3000))
        << all(dhcpScriptLog(*server));
    const auto requests = linesOf(*server, "REQUEST");
    const std::string& renew = requests[2];
    EXPECT_NEAR(timeOf(renew) - acked, c.renewAt, 0.5) << all(requests);
    EXPECT_EQ(field(renew, "dst"), "198.18.0.1") << "unicast";
    EXPECT_EQ(field(renew, "src"), "198.18.0.120:68");
    EXPECT_EQ(field(renew, "ciaddr"), "198.18.0.120");
    if (c.rebindAt > 0) {
        const std::string& rebind = requests[3];
        EXPECT_NEAR(timeOf(rebind) - acked, c.rebindAt, 0.5) << all(requests);
        EXPECT_EQ(field(rebind, "dst"), "255.255.255.255");
        EXPECT_EQ(field(rebind, "ciaddr"), "198.18.0.120");
        // The lease runs out unanswered: link-local.
        EXPECT_TRUE(waitUntil([] { return paramText(pk::ip_setby) == "zconf"; }, 2500));
        EXPECT_EQ(ethAddr().rfind("169.254.", 0), 0u) << ethAddr();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Leases, DhcpClientTimers,
    ::testing::Values(TimerCase{"FourSeconds", {"--lease", "4", "--ack-first", "2"}, 2.0, 3.5, 0},
                      TimerCase{"T1AboveT2", {"--lease", "8", "--t1", "6", "--t2", "3", "--ack-first", "3"},
                                4.0, -1, 0},
                      TimerCase{"Infinite", {"--lease", "4294967295"}, -1, -1, 10.0}),
    [](const ::testing::TestParamInfo<TimerCase>& i) { return std::string(i.param.name); });

// A NAK in RENEWING falls back to link-local only for an address that came
// from DHCP.
TEST_F(DhcpClient, NakWhileRenewing)
{
    const struct {
        const char* setBy;
        bool fallsBack;
    } cases[] = {{"dhcp", true}, {"http", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setBy);
        auto server = peers::startDhcpScript(peer_, "peer0", {"--lease", "4", "--nak-after", "1.0"});
        ASSERT_TRUE(server);
        ASSERT_TRUE(startClient());
        ASSERT_TRUE(waitUntil([&] { return answered(*server, "ACK").size() >= 2; }, 15000))
            << all(dhcpScriptLog(*server));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_TRUE(paramSet(pk::ip_setby, c.setBy));
        ASSERT_TRUE(waitUntil([&] { return !answered(*server, "NAK").empty(); }, 5000)) << all(dhcpScriptLog(*server));
        if (c.fallsBack) {
            // However slowly the client gets to the NAK on a busy machine.
            EXPECT_TRUE(waitUntil(
                [&] { return paramText(pk::ip_setby) == "zconf" && ethAddr().rfind("169.254.", 0) == 0; },
                15000));
            EXPECT_EQ(paramText(pk::ip_setby), "zconf");
            EXPECT_EQ(ethAddr().rfind("169.254.", 0), 0u) << ethAddr();
            EXPECT_EQ(paramText(pk::ip_dhcp_addr), "0.0.0.0");
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_EQ(paramText(pk::ip_setby), c.setBy);
            EXPECT_EQ(ethAddr(), "198.18.0.120/24");
        }
        // Next round from the start: the fallback's own address again.
        post(PM_FIN);
        ASSERT_TRUE(waitUntil([this] { return !clientRunning(); }, 5000));
        server.reset();
        resetDhcpParams();
        ASSERT_TRUE(paramSet(pk::ip_dhcp, "on"));
        IpAddr ll("169.254.10.20");
        ASSERT_TRUE(ll.assign(&ifc, "zconf", true));
        paramTable().commit();
    }
}

// INIT-REBOOT: a NAK for the stored lease falls back to link-local at once
// (one flip); silence keeps the address through one more discovery, and
// falls back (one flip) when that finds no server either. Discovery goes on.
TEST_F(DhcpClient, InitRebootRefusedOrUnanswered)
{
    const struct {
        const char* name;
        std::vector<std::string> args;
        double within;
        const char* reply;
    } cases[] = {{"NAK", {"--nak-all"}, 7.0, "NAK"}, {"silence", {"--silent"}, 12.0, "-"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IpAddr old("198.18.0.200");
        ASSERT_TRUE(old.assign(&ifc, "dhcp", true));
        ASSERT_TRUE(paramSet(pk::ip_dhcp_addr, "198.18.0.200"));
        paramTable().commit();
        auto server = peers::startDhcpScript(peer_, "peer0", c.args);
        ASSERT_TRUE(server);
        testing::internal::CaptureStdout();
        ASSERT_TRUE(startClient());
        const bool fell = waitUntil([] { return paramText(pk::ip_setby) == "zconf"; }, int(c.within * 1000) + 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        post(PM_FIN);
        ASSERT_TRUE(waitUntil([this] { return !clientRunning(); }, 7000));
        const std::string printed = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(fell) << all(dhcpScriptLog(*server));
        const auto requests = linesOf(*server, "REQUEST");
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(field(requests[0], "req"), "198.18.0.200");
        EXPECT_EQ(field(requests[0], "ciaddr"), "0.0.0.0");
        EXPECT_EQ(field(requests[0], "sid"), "-");
        EXPECT_EQ(field(requests[0], "reply"), c.reply);
        const std::string now = paramText(pk::ip_addr);
        EXPECT_EQ(now.rfind("169.254.", 0), 0u) << now;
        EXPECT_EQ(ethAddr(), now + "/24");
        EXPECT_EQ(paramText(pk::ip_dhcp_addr), "0.0.0.0");
        EXPECT_TRUE(hasText(defaultRoute(), "default dev eth0")) << defaultRoute();
        size_t flips = 0;
        for (size_t at = printed.find("### DHCP RESET ZeroConf IP:" + now); at != std::string::npos;
             at = printed.find("### DHCP RESET", at + 1))
            ++flips;
        EXPECT_EQ(flips, 1u) << printed;
        std::printf("[ flips ] %s: %zu link-local flip(s)\n", c.name, flips);
        EXPECT_FALSE(linesOf(*server, "DISCOVER").empty()) << "discovery goes on";
        server.reset();
        resetDhcpParams();
        ASSERT_TRUE(paramSet(pk::ip_dhcp, "on"));
        paramTable().commit();
    }
}

// dnsmasq refuses a stored address outside its range (authoritative): NAK,
// link-local, then a lease from its range.
TEST_F(DhcpClient, InitRebootNakFromDnsmasq)
{
    IpAddr old("198.18.0.200");
    ASSERT_TRUE(old.assign(&ifc, "dhcp", true));
    ASSERT_TRUE(paramSet(pk::ip_dhcp_addr, "198.18.0.200"));
    paramTable().commit();
    peers::DhcpOptions o;
    o.authoritative = true;
    auto server = peers::startDhcp(peer_, o);
    ASSERT_TRUE(server);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(startClient());
    const bool leased = waitUntil(
        [] { return paramText(pk::ip_setby) == "dhcp" && paramText(pk::ip_addr) != "198.18.0.200"; }, 15000);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(leased) << peers::dhcpLog(*server);
    EXPECT_TRUE(hasText(peers::dhcpLog(*server), "DHCPNAK(peer0) 198.18.0.200")) << peers::dhcpLog(*server);
    EXPECT_TRUE(hasText(printed, "### DHCP RESET ZeroConf IP:169.254.")) << printed;
    EXPECT_EQ(ethAddr(), paramText(pk::ip_addr) + "/24");
}

// Odd options end to end: one name server, a host name with a line feed,
// a cut last option. The lease still applies.
TEST_F(DhcpClient, OddOptionsStillLease)
{
    ASSERT_TRUE(paramSet(pk::sys_name, "admins-name"));
    ASSERT_TRUE(paramSet(pk::pop3_srv, "pop.test"));
    ASSERT_TRUE(paramSet(pk::dns_secondary, "198.18.0.99"));
    paramTable().commit();
    auto server = peers::startDhcpScript(peer_, "peer0", {"--odd", "--lease", "600"});
    ASSERT_TRUE(server);
    ASSERT_TRUE(startClient());
    ASSERT_TRUE(waitUntil([] { return paramText(pk::ip_setby) == "dhcp"; }, 15000)) << all(dhcpScriptLog(*server));
    EXPECT_EQ(ethAddr(), "198.18.0.120/24");
    EXPECT_EQ(paramText(pk::dns_primary), "198.18.0.53");
    EXPECT_EQ(paramText(pk::dns_secondary), "0.0.0.0");
    EXPECT_EQ(paramText(pk::dns_domain), "odd.test");
    EXPECT_EQ(paramText(pk::sys_name), "admins-name");
    EXPECT_EQ(paramText(pk::pop3_srv), "pop.test");
    EXPECT_EQ(Bootp::lease.load(), 600);
}

// PM_BOOTP (after a Wi-Fi association) while bound: discovery at once.
TEST_F(DhcpClient, BootpMessageRestartsDiscovery)
{
    auto server = peers::startDhcpScript(peer_, "peer0", {"--lease", "3600"});
    ASSERT_TRUE(server);
    ASSERT_TRUE(startClient());
    ASSERT_TRUE(waitUntil([&] { return answered(*server, "ACK").size() >= 2; }, 15000)) << all(dhcpScriptLog(*server));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(linesOf(*server, "DISCOVER").size(), 1u);
    post(PM_ADDRCHG);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(linesOf(*server, "REQUEST").size(), 2u) << "an address announcement does not end the wait";
    const auto sent = std::chrono::steady_clock::now();
    post(PM_BOOTP);
    ASSERT_TRUE(waitUntil([&] { return linesOf(*server, "DISCOVER").size() >= 2; }, 3000));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1));
}

// PM_BOOTP while the client awaits the answer to its REQUEST: the ACK that
// follows must not swallow it; discovery starts over.
TEST_F(DhcpClient, BootpMessageDuringARequestIsKept)
{
    auto server = peers::startDhcpScript(peer_, "peer0", {"--lease", "3600", "--first-ack-delay", "1.5"});
    ASSERT_TRUE(server);
    ASSERT_TRUE(startClient());
    // The OFFER is logged once sent; the REQUEST follows and waits for its ACK.
    ASSERT_TRUE(waitUntil([&] { return linesOf(*server, "DISCOVER").size() >= 1; }, 15000))
        << all(dhcpScriptLog(*server));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    post(PM_BOOTP);
    EXPECT_TRUE(waitUntil([&] { return linesOf(*server, "DISCOVER").size() >= 2; }, 8000))
        << all(dhcpScriptLog(*server));
}

}  // namespace
