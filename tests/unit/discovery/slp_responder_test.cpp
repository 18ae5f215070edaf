// The SLP responder task in a namespace: one reply per request on every
// path, the URL's address, and the set attributes.
#include "responder_fixture.h"
#include "slp.h"
#include "responder_addrs.h"
#include "slp_message.h"
#include "ticks.h"

namespace {

std::string urlOf(const Datagram& d)
{
    if (d.bytes.size() < 20)
        return "";
    const size_t len = size_t(d.bytes[18] << 8 | d.bytes[19]);
    return std::string(d.bytes.begin() + 20,
                       d.bytes.begin() + 20 + long(std::min(len, d.bytes.size() - 20)));
}

class SlpResponder : public ResponderNet {
protected:
    void startSlp()
    {
        ASSERT_TRUE(start(new SLP(&eth0)));
        // The sockets are open once a unicast request is answered.
        ASSERT_TRUE(waitUntil(
            [&] {
                return !ask(kPeer4, "224.0.1.22", slpRequest("service:x-vyrps://"), 200).empty();
            },
            10000));
    }
    // Sends a request from src to dst:427 and returns the replies.
    std::vector<Datagram> ask(const std::string& src, const std::string& dst,
                              const std::vector<uint8_t>& req, int ms = 700, int ifindex = 0)
    {
        int s = peerSocket(src, 0, ifindex);
        if (s < 0)
            return {};
        sendTo(s, dst, 427, req, ifindex ? ifindex : peerIndex_);
        auto got = collect(s, ms);
        close(s);
        return got;
    }
};

TEST_F(SlpResponder, OneReplyOnEveryPathNamingTheReceivingAddress)
{
    startSlp();
    struct Case {
        const char* src;
        const char* dst;
        const char* address;  // in the URL
    } cases[] = {
        {kPeer4, "224.0.1.22", "198.18.0.2"},   {kPeer4, "224.0.0.1", "198.18.0.2"},
        {kPeer4, "224.0.2.3", "198.18.0.2"},    {kPeer4, kAppliance4, "198.18.0.2"},
        {kPeer6, "ff05::116", "[2001:db8::2]"}, {kPeer6, kAppliance6, "[2001:db8::2]"},
    };
    for (const Case& c : cases) {
        auto got = ask(c.src, c.dst, slpRequest("service:x-vyrps://", 0x4711));
        ASSERT_EQ(got.size(), 1u) << c.dst;
        const Datagram& d = got[0];
        ASSERT_GE(d.bytes.size(), 20u);
        EXPECT_EQ(d.bytes[1], 2) << c.dst;
        EXPECT_EQ(d.bytes[10] << 8 | d.bytes[11], 0x4711) << c.dst;
        EXPECT_EQ(std::string(d.bytes.begin() + 6, d.bytes.begin() + 8), "en");
        EXPECT_EQ(d.bytes[16] << 8 | d.bytes[17], 10800);
        EXPECT_EQ(size_t(d.bytes[2] << 8 | d.bytes[3]), d.bytes.size());
        const std::string url = urlOf(d);
        EXPECT_EQ(url.rfind(std::string("service:x-vyrps://") + c.address + ";x-vyr-name=DS20;", 0),
                  0u)
            << url;
        EXPECT_NE(url.find(";x-vyr-product=USB Device Server 20;x-vyr-up=9200,9443;"),
                  std::string::npos)
            << url;
    }
}

TEST_F(SlpResponder, RequestsThatGetNoReply)
{
    startSlp();
    std::vector<uint8_t> v2 = slpRequest("service:x-vyrps://");
    v2[0] = 2;
    std::vector<uint8_t> f3 = slpRequest("service:x-vyrps://");
    f3[1] = 3;
    std::vector<uint8_t> longL = slpRequest("service:x-vyrps://");
    longL[13] = 200;
    struct Case {
        const char* what;
        std::vector<uint8_t> req;
    } cases[] = {
        {"another service type", slpRequest("service:printer://")},
        {"version 2", v2},
        {"function 3", f3},
        {"L past the end", longL},
        {"13 bytes", std::vector<uint8_t>(13, 1)},
        {"another device's name", slpRequest("service:x-vyrps://X-VYR-NAME == DS99/")},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(ask(kPeer4, "224.0.1.22", c.req, 300).empty()) << c.what;
        EXPECT_TRUE(ask(kPeer4, kAppliance4, c.req, 300).empty()) << c.what;
    }
}

TEST_F(SlpResponder, GroupRequestOnAVlanIsAnsweredFromItsAddress)
{
    ASSERT_TRUE(vlan(1, 3, "198.18.3.2", "198.18.3.1"));
    startSlp();
    auto got = ask("198.18.3.1", "224.0.1.22", slpRequest("service:x-vyrps://"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].from, "198.18.3.2");
    EXPECT_EQ(urlOf(got[0]).rfind("service:x-vyrps://198.18.3.2;", 0), 0u);
}

TEST_F(SlpResponder, SetAttributesOnlyWhileLinkLocal)
{
    struct Case {
        const char* what;
        const char* current;
        std::string attrs;
        bool limited;
        const char* ipAfter;
        const char* routeAfter;  // "" for no default route
        const char* prefixAfter;
    } cases[] = {
        {"link-local takes address, mask and gateway", "169.254.10.20",
         "X-VYR-NAME == ds20,X-VYR-IP == 198.18.0.7,X-VYR-IPMASK == 255.255.255.0,X-VYR-IPGATE == "
         "198.18.0.1",
         false, "198.18.0.7", "198.18.0.1", "24"},
        {"without a mask the prefix is 0", "169.254.10.20",
         "X-VYR-NAME == DS20,X-VYR-IP == 198.18.0.8", false, "198.18.0.8", "", "0"},
        {"configured: limited, nothing changes", kAppliance4,
         "X-VYR-NAME == DS20,X-VYR-IP == 198.18.0.9", true, kAppliance4, "", "24"},
        {"without the name nothing applies", "169.254.10.20", "X-VYR-IP == 198.18.0.9", false,
         "169.254.10.20", "", "24"},
        {"no blank before ==", "169.254.10.20", "X-VYR-NAME == DS20,X-VYR-IP==198.18.0.9", false,
         "169.254.10.20", "", "24"},
        {"IPv6 on a configured device: limited", kAppliance4,
         "X-VYR-NAME == DS20,X-VYR-IPv6 == [2001:db8::9]/64", true, kAppliance4, "", "24"},
    };
    for (const Case& c : cases) {
        // Every case on a fresh responder and address.
        for (int id : ids_)
            Task::postById(id, &pmFIN);
        ids_.clear();
        ASSERT_TRUE(waitUntil([] { return Task::tasksAlive.load() == 0; }, 5000));
        sh("ip -4 addr flush dev eth0; ip route flush dev eth0; ip addr add " +
           std::string(c.current) + "/24 dev eth0");
        paramSet(pk::ip_addr, c.current);
        paramSet(pk::ip_pfxlen, "24");
        paramSet(pk::ipv6_addr, "::");
        startSlp();
        auto got = ask(kPeer4, "224.0.1.22", slpRequest("service:x-vyrps://" + c.attrs + "/"), 500);
        ASSERT_EQ(got.size(), 1u) << c.what;
        const std::string url = urlOf(got[0]);
        // The reply names the address before the change.
        EXPECT_EQ(url.rfind(std::string("service:x-vyrps://") + c.current + ";", 0), 0u)
            << c.what << ": " << url;
        EXPECT_EQ(url.find(";x-limited-access") != std::string::npos, c.limited) << c.what;
        EXPECT_EQ(paramText(pk::ip_addr), c.ipAfter) << c.what;
        EXPECT_NE(
            out("ip -4 addr show dev eth0").find(std::string(c.ipAfter) + "/" + c.prefixAfter),
            std::string::npos)
            << c.what << ": " << out("ip -4 addr show dev eth0 | grep inet");
        const std::string route = out("ip route show default");
        if (*c.routeAfter)
            EXPECT_NE(route.find(std::string("via ") + c.routeAfter), std::string::npos) << c.what;
        else
            EXPECT_EQ(route.find("via"), std::string::npos) << c.what;
        EXPECT_EQ(paramText(pk::ipv6_addr), "::") << c.what;
    }
    // The change reached the parameter file.
    std::ifstream saved(root_ + "/etc/params.dat");
    std::string all((std::istreambuf_iterator<char>(saved)), {});
    EXPECT_NE(all.find("198.18.0.8"), std::string::npos);
}

TEST_F(SlpResponder, Ipv6AddressOnALinkLocalDevice)
{
    sh("ip addr add 169.254.10.20/24 dev eth0");
    paramSet(pk::ip_addr, "169.254.10.20");
    paramSet(pk::ipv6_addr, "::");
    startSlp();
    auto got = ask(kPeer4, "224.0.1.22",
                   slpRequest("service:x-vyrps://X-VYR-NAME == DS20,"
                              "X-VYR-IPv6 == [2001:db8::9]/80,X-VYR-GATEv6 == [2001:db8::1]/"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(urlOf(got[0]).find("limited"), std::string::npos);
    EXPECT_EQ(paramText(pk::ipv6_addr), "2001:db8::9");
    EXPECT_EQ(paramText(pk::ipv6_pfxlen), "80");
    EXPECT_EQ(paramText(pk::ipv6_router), "2001:db8::1");
    EXPECT_FALSE(paramOn(pk::ipv6_auto));
}
}  // namespace

namespace {
TEST_F(SlpResponder, TlsOnlyServerReportsPortZero)
{
    paramSet(pk::dsv_sec, "on");
    startSlp();
    auto got = ask(kPeer4, kAppliance4, slpRequest("service:x-vyrps://"));
    paramSet(pk::dsv_sec, "off");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(urlOf(got[0]).find(";x-vyr-up=0,9443;"), std::string::npos) << urlOf(got[0]);
}

// After an idle receive: sockets are made anew only while IPv6 is on and
// had no global address at the last opening, and not more often than every
// 15 s.
TEST(ResponderReopen, OnlyWithoutAGlobalIpv6AddressAndAtMostEvery15s)
{
    struct Probe : MCastTask {
        Probe() : MCastTask("Probe", 1, nullptr, nullptr) {}
        void run() override {}
    } task;
    struct Case {
        const char* what;
        const char* ipv6;
        uint8_t usable;
        int64_t last;  // ticks ago, -1 for never
        bool reopen;
    } cases[] = {
        {"global address found", "on", 1, -1, false},
        {"IPv6 off", "off", 0, -1, false},
        {"no global address, first time", "on", 0, -1, true},
        {"no global address, 1 s after the last", "on", 0, 100, false},
        {"no global address, 15 s after the last", "on", 0, 1500, true},
    };
    for (const Case& c : cases) {
        paramSet(pk::ipv6, c.ipv6);
        task.ipv6Usable = c.usable;
        int64_t last = c.last < 0 ? kNeverReopened : getTicks() - c.last;
        EXPECT_EQ(responderShouldReopen(task, last), c.reopen) << c.what;
    }
    paramSet(pk::ipv6, "on");
}
}  // namespace
