// A rogue DHCP server beside dnsmasq on the link, in namespaces of the
// test's own. The rogue (the scripted server on 198.18.0.3) answers the
// first discovery faster than dnsmasq (which holds its offers back 2 s):
// an ACK of another address than requested, a link-local address, an ACK
// without a lease time or server identifier are refused (logged once),
// and the client ends on dnsmasq's lease; a lease with a router that is
// the leased address itself or off its subnet, a mask of 0.0.0.0 or
// server addresses no host can have is taken without those values.
#include "client_fixture.h"
#include "param_access.h"
#include "paramdefs.h"
#include "params_fixture.h"
#include "ptable.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kRogue = "198.18.0.3";
constexpr const char* kFixed = "198.18.0.60";  // dnsmasq's entry for the client
constexpr const char* kRogueLease = "198.18.0.20";

struct RogueRow {
    const char* name;
    const char* round;     // the rogue's replies to the first discovery
    const char* leased;    // the address the client ends with
    const char* refusal;   // the log line's text, "" none
    const char* dropped;   // what the lease's monitoring line names as left out, "" nothing
    const char* notSaved;  // a value of the rogue's that no parameter may hold
};

const RogueRow kRows[] = {
    {"AckOfAnotherAddress", "offer=198.18.0.20,ack=198.18.0.77", kFixed,
     "DHCP ACK from server 198.18.0.3 refused: address 198.18.0.77 not the requested 198.18.0.20",
     "", "198.18.0.77"},
    {"OfferOfItselfThenLinkLocalAck",
     "offer=198.18.0.3,mask=0.0.0.0,router=198.18.0.3,ack=169.254.0.1", kFixed,
     "DHCP ACK from server 198.18.0.3 refused: address 169.254.0.1", "", "169.254.0.1"},
    {"LinkLocalOffer", "offer=169.254.0.1", kFixed,
     "DHCP OFFER from server 198.18.0.3 refused: address 169.254.0.1", "", "169.254.0.1"},
    {"AckWithoutLeaseTime", "offer=198.18.0.20,lease=none", kFixed,
     "DHCP ACK from server 198.18.0.3 refused: no lease time", "", kRogueLease},
    {"AckWithEmptyLeaseTime", "offer=198.18.0.20,lease=empty", kFixed,
     "DHCP ACK from server 198.18.0.3 refused: no lease time", "", kRogueLease},
    {"AckWithLeaseTimeZero", "offer=198.18.0.20,lease=0", kFixed,
     "DHCP ACK from server 198.18.0.3 refused: lease time 0", "", kRogueLease},
    {"AckWithoutServerIdentifier", "offer=198.18.0.20,sid=none", kFixed,
     "DHCP ACK from server 198.18.0.3 refused: no server identifier", "", kRogueLease},
    {"RouterIsTheLeasedAddress", "offer=198.18.0.20,router=198.18.0.20", kRogueLease, "",
     "router 198.18.0.20", ""},
    {"RouterOffTheSubnet", "offer=198.18.0.20,router=10.9.9.9", kRogueLease, "", "router 10.9.9.9",
     "10.9.9.9"},
    {"MaskZero", "offer=198.18.0.20,router=198.18.0.1,mask=0.0.0.0", kRogueLease, "",
     "mask 0.0.0.0", ""},
    {"NtpServerLoopback", "offer=198.18.0.20,router=198.18.0.1,ntp=127.0.0.1", kRogueLease, "",
     "ntp 127.0.0.1", "127.0.0.1"},
    {"Pop3ServerLimitedBroadcast", "offer=198.18.0.20,router=198.18.0.1,pop3=255.255.255.255",
     kRogueLease, "", "pop3 255.255.255.255", "255.255.255.255"},
};

class DhcpRogueLease : public DhcpClientTest {
protected:
    // The monitoring lines so far that contain text.
    static std::vector<std::string> moniLines(const std::string& text)
    {
        std::vector<std::string> r;
        std::istringstream in(out("cat " + dhcpTestRoot() + "/var/moni/monitor/*.log 2>/dev/null"));
        std::string line;
        while (std::getline(in, line))
            if (line.find(text) != std::string::npos)
                r.push_back(line);
        return r;
    }
};

TEST_F(DhcpRogueLease, RefusedOrTakenWithoutItsBadValues)
{
    ASSERT_EQ(peerIp(std::string("addr add ") + kRogue + "/24 dev peer0"), 0);
    const std::string mac = out("cat /sys/class/net/eth0/address").substr(0, 17);
    for (const RogueRow& row : kRows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(paramSet(pk::monitoring, "on"));
        ASSERT_TRUE(paramSet(pk::moniflags, "31"));
        ASSERT_TRUE(paramSet(pk::ip_router, "198.18.0.1"));
        ASSERT_TRUE(paramSet(pk::ntp_server, "198.18.0.123"));
        ASSERT_TRUE(paramSet(pk::pop3_srv, "198.18.0.110"));
        paramTable().commitAndSave();
        peers::DhcpOptions o;
        o.hosts = {mac + "," + kFixed};
        o.replyDelay = 2;
        auto dnsmasq = peers::startDhcp(peer_, o);
        ASSERT_TRUE(dnsmasq);
        // Past its first discovery the rogue is silent.
        auto rogue = peers::startDhcpScript(
            peer_, "peer0", {"--server", kRogue, "--round", row.round, "--round", "silent"});
        ASSERT_TRUE(rogue);
        const size_t refusalsBefore = *row.refusal ? moniLines(row.refusal).size() : 0;
        const size_t leasesBefore = moniLines("DHCP lease " + std::string(row.leased)).size();
        ASSERT_TRUE(startClient());
        const bool leased = waitUntil(
            [&] {
                return paramText(pk::ip_setby) == "dhcp" && paramText(pk::ip_addr) == row.leased &&
                    moniLines("DHCP lease " + std::string(row.leased)).size() > leasesBefore;
            },
            20000);
        ASSERT_TRUE(stopClient());
        ASSERT_TRUE(leased) << paramText(pk::ip_addr) << "\n"
                            << all(dhcpScriptLog(*rogue)) << peers::dhcpLog(*dnsmasq);
        // The rogue's reply went out while the client waited for one.
        ASSERT_FALSE(linesOf(*rogue, "DISCOVER").empty());
        EXPECT_NE(field(linesOf(*rogue, "DISCOVER")[0], "reply"), "-")
            << all(dhcpScriptLog(*rogue));

        EXPECT_EQ(ethAddr(), std::string(row.leased) + "/24");
        EXPECT_TRUE(peerReaches(row.leased));
        EXPECT_EQ(savedParam("ip_addr"), row.leased);
        EXPECT_EQ(savedParam("ip_pfxlen"), "24");
        EXPECT_EQ(savedParam("ip_router"), "198.18.0.1");
        EXPECT_NE(defaultRoute().find("default via 198.18.0.1 dev eth0"), std::string::npos)
            << defaultRoute();
        if (*row.notSaved) {
            for (const char* key : {"ip_addr", "ip_dhcp_addr", "ip_router", "ip_pfxlen",
                                    "dns_primary", "ntp_server", "smtp_srv", "pop3_srv"})
                EXPECT_NE(savedParam(key), row.notSaved) << key;
        }
        if (*row.refusal) {
            // Logged once, however often the same reply came.
            EXPECT_EQ(moniLines(row.refusal).size(), refusalsBefore + 1)
                << all(moniLines("refused")) << all(dhcpScriptLog(*rogue));
        }
        const auto leases = moniLines("DHCP lease " + std::string(row.leased));
        ASSERT_FALSE(leases.empty());
        if (*row.dropped) {
            EXPECT_NE(leases.back().find(", unusable values dropped: " + std::string(row.dropped)),
                      std::string::npos)
                << leases.back();
        } else {
            EXPECT_EQ(leases.back().find("unusable"), std::string::npos) << leases.back();
        }

        rogue.reset();
        dnsmasq.reset();
        resetDhcpParams();
        ASSERT_TRUE(paramSet(pk::ip_dhcp, "on"));
        IpAddr ll("169.254.10.20");
        ASSERT_TRUE(ll.assign(&ifc, "zconf", true));
        paramTable().commit();
    }
}

}  // namespace
