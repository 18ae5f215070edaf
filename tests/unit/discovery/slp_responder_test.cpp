// The SLP responder task in a namespace: one reply per request on every
// path, the URL's address, and the set attributes.
#include "responder_fixture.h"
#include "slp.h"
#include "responder_addrs.h"
#include "slp_message.h"
#include "ticks.h"

#include <linux/if_ether.h>
#include <linux/if_packet.h>

#include <cstdio>
#include <thread>

namespace {

// Drives the SLP responder task inside a test network namespace and checks, for each request, how
// many replies arrive, which address the reply's URL names, and which attributes in a request
// change the device's settings. SlpResponder starts one SLP task on eth0 and asks through ordinary
// peer sockets. SlpOnLinkOnly writes raw IPv4 frames onto peer0 so that any source address can be
// used, and reads every frame sent back from port 427. Both fixtures wait until a unicast request
// is answered before running cases, because the task's sockets open some time after start. urlOf
// reads a reply's first URL: bytes 18 and 19 give its length, big-endian, and the text follows at
// offset 20.
std::string urlOf(const Datagram& d)
{
    // A reply this short has no URL length field; the empty result then fails every prefix and
    // find check that follows.
    if (d.bytes.size() < 20)
        return "";
    const size_t len = size_t(d.bytes[18] << 8 | d.bytes[19]);
    // The length is clamped to the bytes present, so a length of 300 in a 100-byte reply yields
    // only the 80 bytes after offset 20.
    return std::string(d.bytes.begin() + 20,
                       d.bytes.begin() + 20 + long(std::min(len, d.bytes.size() - 20)));
}

// Fixture for cases that talk to the responder through ordinary peer sockets. The answer window is
// off by default, so each of several requests from one peer is answered.
class SlpResponder : public ResponderNet {
protected:
    // The cases here ask one after the other from one address: without the
    // answer window unless a case sets it (SlpOnLinkOnly).
    void startSlp(int64_t answerWindowMs = 0)
    {
        SLP* slp = new SLP(&eth0);
        // A window of 0 means no answer window. It is written before start() runs the task.
        slp->answerLimit.windowMs = answerWindowMs;
        ASSERT_TRUE(start(slp));
        // The sockets are open once a unicast request is answered.
        ASSERT_TRUE(waitUntil(
            [&] {
                // This is a probe to the SLP group with a 200 ms read. An empty result keeps
                // waitUntil polling, for up to 10 s.
                return !ask(kPeer4, "224.0.1.22", slpRequest("service:x-vyrps://"), 200).empty();
            },
            10000));
    }
    // Sends a request from src to dst:427 and returns the replies.
    std::vector<Datagram> ask(const std::string& src, const std::string& dst,
                              const std::vector<uint8_t>& req, int ms = 700, int ifindex = 0)
    {
        // Source port 0 lets the kernel pick one. If the socket fails, no replies are returned and
        // the test does not fail here.
        int s = peerSocket(src, 0, ifindex);
        if (s < 0)
            return {};
        // An ifindex of 0 falls back to the peer interface, peerIndex_.
        sendTo(s, dst, 427, req, ifindex ? ifindex : peerIndex_);
        auto got = collect(s, ms);
        close(s);
        return got;
    }
};

// Group, all-hosts, another group and unicast, for IPv4 and for IPv6: each must get exactly one
// reply, and its URL must name the appliance address of that family, in brackets for IPv6.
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
        // 0x4711 is the transaction id, chosen so that its echo at bytes 10 and 11 can be checked.
        auto got = ask(c.src, c.dst, slpRequest("service:x-vyrps://", 0x4711));
        ASSERT_EQ(got.size(), 1u) << c.dst;
        const Datagram& d = got[0];
        ASSERT_GE(d.bytes.size(), 20u);
        EXPECT_EQ(d.bytes[1], 2) << c.dst;
        EXPECT_EQ(d.bytes[10] << 8 | d.bytes[11], 0x4711) << c.dst;
        EXPECT_EQ(std::string(d.bytes.begin() + 6, d.bytes.begin() + 8), "en");
        EXPECT_EQ(d.bytes[16] << 8 | d.bytes[17], 10800);
        // Bytes 2 and 3 hold the message length, which must equal the size actually received.
        EXPECT_EQ(size_t(d.bytes[2] << 8 | d.bytes[3]), d.bytes.size());
        const std::string url = urlOf(d);
        // rfind(x, 0) can only match at position 0, so this is a prefix test on service type,
        // address and name.
        EXPECT_EQ(url.rfind(std::string("service:x-vyrps://") + c.address + ";x-vyr-name=DS20;", 0),
                  0u)
            << url;
        EXPECT_NE(url.find(";x-vyr-product=USB Device Server 20;x-vyr-up=9200,9443;"),
                  std::string::npos)
            << url;
    }
}

// Each malformed or foreign request must stay unanswered, both on the group and by unicast. A 300
// ms read is taken as enough time to see a reply.
TEST_F(SlpResponder, RequestsThatGetNoReply)
{
    startSlp();
    std::vector<uint8_t> v2 = slpRequest("service:x-vyrps://");
    // Byte 0 is the version byte.
    v2[0] = 2;
    std::vector<uint8_t> f3 = slpRequest("service:x-vyrps://");
    // Byte 1 is the function byte; replies carry 2 there, as the first test checks.
    f3[1] = 3;
    std::vector<uint8_t> longL = slpRequest("service:x-vyrps://");
    // Byte 13 is the low byte of the length field the case calls L; 200 makes it reach past the
    // request's end.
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
    // The VLAN is made before startSlp(), so it already exists when the task opens its sockets.
    ASSERT_TRUE(vlan(1, 3, "198.18.3.2", "198.18.3.1"));
    startSlp();
    auto got = ask("198.18.3.1", "224.0.1.22", slpRequest("service:x-vyrps://"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].from, "198.18.3.2");
    EXPECT_EQ(urlOf(got[0]).rfind("service:x-vyrps://198.18.3.2;", 0), 0u);
}

// Attributes in the URL path change settings only while the current address is link-local
// (169.254.x.x). On a configured address the reply carries x-limited-access and nothing changes.
// The name must match and " == " needs its blanks.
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
        // The kernel address and the stored parameters are reset together to the case's current
        // address with a /24.
        sh("ip -4 addr flush dev eth0; ip route flush dev eth0; ip addr add " +
           std::string(c.current) + "/24 dev eth0");
        paramSet(pk::ip_addr, c.current);
        paramSet(pk::ip_pfxlen, "24");
        // Setting ipv6_addr to :: lets the last check show that the IPv4 cases, and the refused
        // IPv6 case, leave IPv6 as it was.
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
        // An empty routeAfter means the default route output must contain no "via" at all.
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

// On a link-local device, IPv6 attributes are taken: the address loses its brackets, /80 becomes
// prefix 80, X-VYR-GATEv6 becomes the router, and automatic IPv6 is switched off.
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
    // The device was link-local when asked, so the reply has no limited marker.
    EXPECT_EQ(urlOf(got[0]).find("limited"), std::string::npos);
    EXPECT_EQ(paramText(pk::ipv6_addr), "2001:db8::9");
    EXPECT_EQ(paramText(pk::ipv6_pfxlen), "80");
    EXPECT_EQ(paramText(pk::ipv6_router), "2001:db8::1");
    EXPECT_FALSE(paramOn(pk::ipv6_auto));
}
}  // namespace

namespace {
// With dsv_sec on, x-vyr-up reports 0 for the first port and keeps 9443 for the second.
TEST_F(SlpResponder, TlsOnlyServerReportsPortZero)
{
    paramSet(pk::dsv_sec, "on");
    startSlp();
    auto got = ask(kPeer4, kAppliance4, slpRequest("service:x-vyrps://"));
    // The setting is switched back before the assertions, which may return early, so it cannot
    // carry into later tests.
    paramSet(pk::dsv_sec, "off");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(urlOf(got[0]).find(";x-vyr-up=0,9443;"), std::string::npos) << urlOf(got[0]);
}

// After an idle receive: sockets are made anew only while IPv6 is on and
// had no global address at the last opening, and not more often than every
// 15 s.
TEST(ResponderReopen, OnlyWithoutAGlobalIpv6AddressAndAtMostEvery15s)
{
    // A minimal MCastTask whose run() does nothing. It only holds the ipv6Usable state that
    // responderShouldReopen reads.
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
        // By the case names, 100 ticks are 1 s and 1500 ticks are 15 s. A -1 maps to the
        // kNeverReopened marker.
        int64_t last = c.last < 0 ? kNeverReopened : getTicks() - c.last;
        EXPECT_EQ(responderShouldReopen(task, last), c.reopen) << c.what;
    }
    // The ipv6 parameter is left on for the tests that follow.
    paramSet(pk::ipv6, "on");
}
}  // namespace

namespace {
// Requests from a raw sender in the peer namespace (an AF_PACKET socket on
// peer0 that writes the IPv4 and UDP headers itself, so the source is any
// address), and every frame the appliance sends back from port 427, read
// on peer0. The peer end answers ARP for the sources used, and the
// appliance has a default route through the peer: an answer, if one were
// sent, would reach the wire on every path.
class SlpOnLinkOnly : public ResponderNet {
protected:
    void SetUp() override
    {
        ResponderNet::SetUp();
        // If the base SetUp failed, the namespace is not set up any further.
        if (HasFatalFailure())
            return;
        for (const char* a : {"10.99.0.1/32", "198.18.0.5/32", "198.18.0.6/32"})
            ASSERT_EQ(net.ip(std::string("addr add ") + a + " dev peer0"), 0);
        // The default route via the peer makes replies to off-link sources routable, so a missing
        // reply is the responder's choice and not a routing failure.
        sh("ip route replace default via 198.18.0.1 dev eth0");
        // From netlink: /sys may show another namespace's eth0.
        const std::string link = out("ip -o link show dev eth0");
        const size_t mac = link.find("link/ether ");
        ASSERT_NE(mac, std::string::npos) << link;
        // "link/ether " is 11 characters, and a MAC in text form is 17, for example
        // 02:00:00:00:00:0b.
        applianceMac_ = link.substr(mac + 11, 17);
        // SOCK_DGRAM packet sockets add and strip the link header, so both sockets deal in frames
        // that start at the IPv4 header.
        send_ = net.socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
        capture_ = net.socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
        ASSERT_GE(send_, 0);
        ASSERT_GE(capture_, 0);
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_IP);
        at.sll_ifindex = peerIndex_;
        // Only the capture socket is bound to peer0; the sender names peer0 in each sendto
        // instead.
        ASSERT_EQ(bind(capture_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        // Unlike startSlp(), this keeps the task's default answer window.
        SLP* slp = new SLP(&eth0);
        ASSERT_TRUE(start(slp));
        // Answering (an ordinary socket of the peer): the sockets are open.
        ASSERT_TRUE(waitUntil(
            [&] {
                int s = peerSocket(kPeer4);
                sendTo(s, kAppliance4, 427, slpRequest("service:x-vyrps://"));
                const bool got = !collect(s, 200).empty();
                close(s);
                return got;
            },
            10000));
    }
    void TearDown() override
    {
        // Descriptors still at -1 after a failed SetUp are not closed.
        if (send_ >= 0)
            close(send_);
        if (capture_ >= 0)
            close(capture_);
        ResponderNet::TearDown();
    }

    // One service request from src:4270 to dst:427 as an IPv4 packet.
    void sendRaw(const std::string& src, const std::string& dst)
    {
        // The frame is a 28-byte IPv4 and UDP header followed by the request with transaction id
        // 0x5150, sent as one frame on peer0.
        const std::vector<uint8_t> req = slpRequest("service:x-vyrps://", 0x5150);
        std::vector<uint8_t> p(28 + req.size(), 0);
        // 0x45 means version 4 with a 20-byte header and no options.
        p[0] = 0x45;
        p[2] = uint8_t(p.size() >> 8);
        p[3] = uint8_t(p.size());
        // The TTL is 64; identification and fragment fields stay 0.
        p[8] = 64;
        p[9] = IPPROTO_UDP;
        inet_pton(AF_INET, src.c_str(), &p[12]);
        inet_pton(AF_INET, dst.c_str(), &p[16]);
        // The header checksum sums the ten 16-bit words while bytes 10 and 11 are still 0, then
        // folds the carries back in and stores the complement.
        uint32_t sum = 0;
        for (int i = 0; i < 20; i += 2)
            sum += uint32_t(p[i] << 8 | p[i + 1]);
        // For example, a sum of 0x2a3b4 folds to 0xa3b4 + 0x2 = 0xa3b6.
        while (sum >> 16)
            sum = (sum & 0xffff) + (sum >> 16);
        p[10] = uint8_t(~sum >> 8);
        p[11] = uint8_t(~sum);
        p[20] = 4270 >> 8;
        p[21] = 4270 & 0xff;
        p[22] = 427 >> 8;
        p[23] = 427 & 0xff;
        p[24] = uint8_t((8 + req.size()) >> 8);
        p[25] = uint8_t(8 + req.size());  // UDP checksum 0: none
        std::copy(req.begin(), req.end(), p.begin() + 28);
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_protocol = htons(ETH_P_IP);
        to.sll_ifindex = peerIndex_;
        to.sll_halen = 6;
        const IpAddr d(dst.c_str());
        const uint8_t* g = reinterpret_cast<const uint8_t*>(&d.v4);
        if (g[0] >= 224 && g[0] <= 239) {
            const uint8_t m[6] = {0x01, 0x00, 0x5e, uint8_t(g[1] & 0x7f), g[2], g[3]};
            std::copy(m, m + 6, to.sll_addr);
        } else {
            unsigned m[6];
            // Unicast frames go to the appliance MAC read in SetUp.
            std::sscanf(applianceMac_.c_str(), "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3],
                        &m[4], &m[5]);
            for (int i = 0; i < 6; ++i)
                to.sll_addr[i] = uint8_t(m[i]);
        }
        ASSERT_EQ(sendto(send_, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  ssize_t(p.size()));
    }
    // The appliance's SLP replies (from port 427) to dst seen within ms.
    int repliesTo(const std::string& dst, int ms)
    {
        // Counts the frames on peer0 that are UDP from port 427 to dst and whose payload's second
        // byte is 2. It stops when ms have passed or poll returns no frame.
        int n = 0;
        const int64_t end = nowMs() + ms;
        // left is recomputed from a fixed end time, so frames that are skipped do not extend the
        // wait.
        for (int64_t left = ms; left > 0; left = end - nowMs()) {
            pollfd p = {capture_, POLLIN, 0};
            if (poll(&p, 1, int(left)) != 1)
                break;
            uint8_t b[2048];
            const ssize_t len = recv(capture_, b, sizeof b, 0);
            // These offsets assume a 20-byte IPv4 header: byte 9 is the protocol, bytes 20 and 21
            // the UDP source port, and the payload starts at byte 28.
            if (len < 28 || b[9] != IPPROTO_UDP || (b[20] << 8 | b[21]) != 427)
                continue;
            char to[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, b + 16, to, sizeof to);
            // b[29] is the payload's function byte, which is 2 for a reply.
            if (dst == to && len > 28 + 1 && b[29] == 2)
                ++n;
        }
        return n;
    }

    // The appliance's eth0 MAC as text, used as the link destination for unicast frames.
    std::string applianceMac_;
    int send_ = -1, capture_ = -1;
};

// Off-link sources get no answer on any path, while on-link sources do. The two answered cases use
// different sources so that the default window cannot suppress the second.
TEST_F(SlpOnLinkOnly, OffLinkSourcesGetNoAnswer)
{
    const struct {
        const char* src;
        const char* dst;
        int replies;
    } cases[] = {
        {"10.99.0.1", kAppliance4, 0},  {"10.99.0.1", "224.0.1.22", 0},
        {"10.99.0.1", "224.0.0.1", 0},  {"10.99.0.1", "224.0.2.3", 0},
        {"198.18.0.5", kAppliance4, 1}, {"198.18.0.6", "224.0.1.22", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.src) + " to " + c.dst);
        sendRaw(c.src, c.dst);
        EXPECT_EQ(repliesTo(c.src, 700), c.replies);
    }
}

TEST_F(SlpOnLinkOnly, OneAnswerPerSenderInAWindow)
{
    // Past the start-up's answer to 198.18.0.1.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // A burst on every path from one source: one answer.
    for (int i = 0; i < 5; ++i)
        for (const char* dst : {kAppliance4, "224.0.1.22", "224.0.0.1", "224.0.2.3"})
            sendRaw("198.18.0.5", dst);
    // Twenty requests, five to each destination, yield a single answer.
    EXPECT_EQ(repliesTo("198.18.0.5", 700), 1);
    // Another source meanwhile is answered.
    sendRaw("198.18.0.6", kAppliance4);
    EXPECT_EQ(repliesTo("198.18.0.6", 500), 1);
    // Once the window is over, the first source is answered again.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    sendRaw("198.18.0.5", kAppliance4);
    EXPECT_EQ(repliesTo("198.18.0.5", 500), 1);
}

// The answer window's table on a clock of the test's own.
TEST(SlpOnLinkOnlyAnswerLimit, OnePerSenderAndWindow)
{
    // With a 1000 ms window, a sender is refused until exactly 1000 ms after its answer. For
    // example, a is answered at 0, refused at 999 and answered at 1000; b is answered at 20 and
    // refused until 1020; a6 counts as a separate sender.
    AnswerLimit limit(1000);
    const IpAddr a("198.18.0.5"), b("198.18.0.6"), a6("2001:db8::5");
    const struct {
        const IpAddr* sender;
        int64_t atMs;
        bool answer;
    } steps[] = {
        {&a, 0, true},    {&a, 10, false},  {&b, 20, true},    {&a6, 30, true},
        {&a, 999, false}, {&a, 1000, true}, {&b, 1019, false}, {&b, 1020, true},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(limit.mayAnswer(*s.sender, s.atMs), s.answer)
            << s.sender->text() << " at " << s.atMs;
        // Only permitted answers are recorded, so each window runs from the last permitted answer.
        if (limit.mayAnswer(*s.sender, s.atMs))
            limit.answered(*s.sender, s.atMs);
    }
    // A full table of senders answered within the window: nobody new, until
    // their window ends.
    AnswerLimit full(1000);
    // Every one of the kSenders slots is filled at time 0 with a distinct 10.0.0.x sender.
    for (int i = 0; i < AnswerLimit::kSenders; ++i) {
        IpAddr s(("10.0.0." + std::to_string(i + 1)).c_str());
        ASSERT_TRUE(full.mayAnswer(s, 0));
        full.answered(s, 0);
    }
    // With every slot inside its window, a new sender is refused at 500 ms and accepted at 1000
    // ms.
    EXPECT_FALSE(full.mayAnswer(IpAddr("10.0.1.1"), 500));
    EXPECT_TRUE(full.mayAnswer(IpAddr("10.0.1.1"), 1000));
}
}  // namespace
