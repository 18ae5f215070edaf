// The client's outgoing messages byte by byte, the broadcast frame as a
// receiver checks it, and the RFC 1071 sum.
#include "bootp.h"
#include "dhcp_message.h"
#include "iface.h"
#include "param_access.h"
#include "params_fixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
// The leading byte 0x02 sets the locally administered bit.
const uint8_t kMac[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};

uint32_t addr(const char* text)
{
    return IpAddr(text).v4;
}

// The options area up to and with the end mark.
Bytes options(const uint8_t* msg)
{
    const uint8_t* o = msg + dhcp::kOptionsAt;
    Bytes b;
    // Copies up to and including the first 255; with no end mark it stops after kOptionsSize
    // bytes.
    for (int i = 0; i < dhcp::kOptionsSize; ++i) {
        b.push_back(o[i]);
        if (o[i] == 255)
            break;
    }
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes b;
    for (const Bytes& p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

// Option 12 whose length byte counts the trailing NUL: "box" gives 12, 4, 'b', 'o', 'x', 0.
Bytes nameOpt(const std::string& n)
{
    Bytes b{12, uint8_t(n.size() + 1)};
    for (char ch : n)
        b.push_back(uint8_t(ch));
    b.push_back(0);
    return b;
}

// Option 61 of length 7: hardware type 1, then the six bytes of kMac.
const Bytes kClientId{61, 7, 1, 0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};

TEST(DhcpMessage, TemplateHoldsTheFixedFields)
{
    uint8_t m[dhcp::kMessageSize];
    // The 0xaa fill exposes any byte initPacket leaves unwritten.
    std::memset(m, 0xaa, sizeof m);
    dhcp::initPacket(m, kMac);
    Bytes head(m, m + 12);
    // Op 1 (BOOTREQUEST), htype 1, hlen 6, zero hops, xid and secs, then flags 0x8000, the
    // broadcast bit.
    EXPECT_EQ(head, (Bytes{1, 1, 6, 0, 0, 0, 0, 0, 0, 0, 0x80, 0}));
    EXPECT_EQ(0, std::memcmp(m + 28, kMac, 6));
    // Samples the edges of ciaddr through giaddr, the chaddr padding after the MAC, and sname and
    // file, all of which must be cleared.
    for (int i : {12, 20, 27, 34, 43, 44, 107, 108, 235})
        EXPECT_EQ(m[i], 0) << "byte " << i;
    EXPECT_EQ(Bytes(m + 236, m + 240), (Bytes{99, 130, 83, 99}));
    EXPECT_EQ(m[240], 0);
    // Byte 547 is the last of the 548-byte message, so the whole options area is cleared.
    EXPECT_EQ(m[547], 0);
}

struct DiscoverCase {
    const char* name;
    uint32_t requested;
    const char* host;
    Bytes expected;
};

TEST(DhcpMessage, DiscoverOptions)
{
    const uint32_t prev = addr("198.18.0.120");
    // Option 55 asks for mask, router and host name; 50 is added to that list, and sent as an
    // option, only when a previous address is requested.
    const DiscoverCase cases[] = {
        {"first start", 0, "box",
         cat({{53, 1, 1, 55, 3, 1, 3, 12}, nameOpt("box"), kClientId, {255}})},
        {"previous address asked for", prev, "box",
         cat({{53, 1, 1, 55, 4, 50, 1, 3, 12}, nameOpt("box"), {50, 4, 198, 18, 0, 120}, kClientId, {255}})},
    };
    for (const DiscoverCase& c : cases) {
        uint8_t m[dhcp::kMessageSize];
        dhcp::initPacket(m, kMac);
        dhcp::RequestInput in;
        in.mac = kMac;
        in.hostName = c.host;
        in.requested = c.requested;
        const int n = dhcp::buildDiscover(m, in);
        EXPECT_EQ(options(m), c.expected) << c.name;
        // The return value is the options length up to and including the end mark.
        EXPECT_EQ(n, int(c.expected.size())) << c.name;
    }
}

TEST(DhcpMessage, HostNameCountsItsNulAndFallsBackToTheDefault)
{
    static const std::string longDefault(100, 'd');
    struct {
        const char* sysName;
        const char* dflt;
        std::string expected;
    } cases[] = {
        {"printserver", "DEFAULT", "printserver"},
        {"", "DEFAULT", "DEFAULT"},
        {nullptr, "DEFAULT", "DEFAULT"},
        {"", longDefault.c_str(), std::string(63, 'd')},
    };
    // hostNameText uses the system name when it is non-empty and the default otherwise, cut to 63
    // characters.
    for (const auto& c : cases)
        EXPECT_EQ(dhcp::hostNameText(c.sysName, c.dflt), c.expected);

    // The longest name still fits with its NUL, and the length byte counts it.
    uint8_t m[dhcp::kMessageSize];
    dhcp::initPacket(m, kMac);
    const std::string longest(63, 'n');
    dhcp::RequestInput in;
    in.mac = kMac;
    in.hostName = longest.c_str();
    in.server = addr("198.18.0.1");
    in.requested = addr("198.18.0.120");
    dhcp::buildRequest(m, in);
    const Bytes o = options(m);
    // A REQUEST carries type 3, a 14-code parameter list, then server identifier, requested
    // address, host name (length 64 for 63 characters) and client identifier.
    const Bytes expected = cat({{53, 1, 3, 55, 14, 1, 3, 6, 15, 7, 51, 54, 58, 59, 12, 69, 70, 42, 2},
                                {54, 4, 198, 18, 0, 1},
                                {50, 4, 198, 18, 0, 120},
                                nameOpt(longest),
                                kClientId,
                                {255}});
    EXPECT_EQ(o, expected);
}

// The request's address fields by the state it is built in (the task's own
// rule, driven through an unstarted task).
TEST(DhcpMessage, RequestAddressesByState)
{
    // Parameters are reset at both ends because ip_dhcp_addr and the globals set below outlive the
    // test.
    resetDhcpParams();
    IFace none;
    struct {
        const char* name;
        int state;
        const char* previous;  // ip_dhcp_addr
        bool afterOffer;
        const char* server;
        const char* ciaddr;
        const char* requested;
        bool serverOption;
    } cases[] = {
        {"after an offer", Bootp::kSelecting, "0.0.0.0", true, "198.18.0.1", "0.0.0.0", "198.18.0.130", true},
        {"after an offer, old address known", Bootp::kSelecting, "198.18.0.120", true, "198.18.0.1", "0.0.0.0",
         "198.18.0.130", true},
        {"init-reboot", Bootp::kInitReboot, "198.18.0.120", false, "0.0.0.0", "0.0.0.0", "198.18.0.120", false},
        {"renewal from bound", Bootp::kBound, "198.18.0.120", false, "198.18.0.1", "198.18.0.120",
         "198.18.0.120", true},
        {"rebinding from renewing", Bootp::kRenewing, "198.18.0.120", false, "198.18.0.1", "198.18.0.120",
         "198.18.0.120", true},
        {"no old address", Bootp::kBound, "0.0.0.0", false, "198.18.0.1", "0.0.0.0", "198.18.0.130", true},
    };
    // The task sits on an interface with nothing configured and is never started; only
    // buildRequest and its packet are used.
    Bootp* b = new Bootp(&none);
    std::memcpy(b->packet + dhcp::kChaddr, kMac, 6);
    for (const auto& c : cases) {
        ASSERT_TRUE(paramSet(pk::ip_dhcp_addr, c.previous)) << c.name;
        dhcpOffered = IpAddr("198.18.0.130");
        dhcpServer = IpAddr(c.server);
        b->state = c.state;
        b->buildRequest(c.afterOffer);
        EXPECT_EQ(IpAddr(dhcp::getAddr(b->packet + dhcp::kCiaddr)), IpAddr(c.ciaddr)) << c.name;
        const Bytes o = options(b->packet);
        // 19 is option 53 (3 bytes) plus option 55 with its 14 codes (16 bytes).
        size_t at = 19;  // after 53 and 55
        if (c.serverOption) {
            ASSERT_EQ(o[at], 54) << c.name;
            EXPECT_EQ(IpAddr(dhcp::getAddr(&o[at + 2])), IpAddr(c.server)) << c.name;
            at += 6;
        }
        ASSERT_EQ(o[at], 50) << c.name;
        EXPECT_EQ(IpAddr(dhcp::getAddr(&o[at + 2])), IpAddr(c.requested)) << c.name;
        // The xid in the packet must equal the task's xid byte for byte.
        EXPECT_EQ(dhcp::get32(b->packet + dhcp::kXid), dhcp::get32(reinterpret_cast<uint8_t*>(&b->xid)));
    }
    delete b;
    // Clears the globals so later tests see no offer or server.
    dhcpOffered = dhcpServer = IpAddr(false);
    resetDhcpParams();
}

TEST(DhcpMessage, DeclineContent)
{
    uint8_t m[dhcp::kMessageSize];
    dhcp::initPacket(m, kMac);
    // 10 bytes: type 4 (3 bytes), server identifier (6) and the end mark.
    EXPECT_EQ(dhcp::buildDecline(m, addr("198.18.0.1")), 10);
    EXPECT_EQ(options(m), (Bytes{53, 1, 4, 54, 4, 198, 18, 0, 1, 255}));
    dhcp::buildDecline(m, 0);
    EXPECT_EQ(options(m), (Bytes{53, 1, 4, 255}));
    // After the second call the end mark sits at offset 3, and offset 4 had held the length byte 4
    // of the first call's option 54.
    EXPECT_EQ(m[dhcp::kOptionsAt + 4], 0) << "the area is cleared first";
}

// What a receiver checks, computed independently of the sender's sum.
uint16_t sum16(const Bytes& b)
{
    // Sums big-endian 16-bit words, pads an odd last byte with a zero low byte and folds the
    // carries; a block holding its own correct checksum sums to 0xffff.
    uint32_t s = 0;
    for (size_t i = 0; i < b.size(); i += 2)
        s += uint32_t(b[i]) << 8 | (i + 1 < b.size() ? b[i + 1] : 0);
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return uint16_t(s);
}

TEST(DhcpMessage, BroadcastFrameIsValidForAReceiver)
{
    uint8_t m[dhcp::kMessageSize];
    dhcp::initPacket(m, kMac);
    dhcp::RequestInput in;
    in.mac = kMac;
    in.hostName = "box";
    dhcp::buildDiscover(m, in);
    dhcp::put32(m + dhcp::kXid, 0x12345678);
    dhcp::put16(m + dhcp::kSecs, 7);
    uint8_t f[dhcp::kFrameSize + 4];
    // The 0xee fill past kFrameSize catches any write beyond the frame.
    std::memset(f, 0xee, sizeof f);
    dhcp::buildFrame(f, m);
    EXPECT_EQ(f[dhcp::kFrameSize], 0xee) << "exactly 576 bytes";

    const Bytes ip(f, f + 20);
    EXPECT_EQ(ip[0], 0x45);
    EXPECT_EQ(dhcp::get16(f + 2), 576);
    EXPECT_EQ(dhcp::get16(f + 6), 0) << "no fragment flags";
    EXPECT_EQ(ip[8], 64);
    EXPECT_EQ(ip[9], 17);
    EXPECT_EQ(dhcp::get32(f + 12), 0u);
    EXPECT_EQ(dhcp::get32(f + 16), 0xffffffffu);
    EXPECT_EQ(sum16(ip), 0xffff) << "IPv4 header checksum";

    // Client port 68 to server port 67, with UDP length 556, that is 576 minus the 20-byte IP
    // header.
    EXPECT_EQ(dhcp::get16(f + 20), 68);
    EXPECT_EQ(dhcp::get16(f + 22), 67);
    EXPECT_EQ(dhcp::get16(f + 24), 556);
    // The UDP pseudo-header: source, destination, a zero byte, protocol 17 and UDP length 556.
    Bytes pseudo{0, 0, 0, 0, 255, 255, 255, 255, 0, 17, 556 >> 8, 556 & 0xff};
    for (int i = 20; i < dhcp::kFrameSize; ++i)
        pseudo.push_back(f[i]);
    EXPECT_EQ(sum16(pseudo), 0xffff) << "UDP checksum";
    // The DHCP message follows the 20-byte IP and 8-byte UDP headers unchanged.
    EXPECT_EQ(0, std::memcmp(f + 28, m, dhcp::kMessageSize));
}

TEST(IpChecksum, Rfc1071AndAlignment)
{
    // RFC 1071 section 3's worked example.
    const uint8_t example[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    // ipChecksum returns the folded sum itself, here 0xddf2, not its complement.
    EXPECT_EQ(dhcp::ipChecksum(example, sizeof example), 0xddf2);

    struct {
        const char* name;
        size_t offset;
        size_t length;
    } cases[] = {{"odd start", 1, 8}, {"odd start, odd length", 3, 7}, {"even start, odd length", 0, 9},
                 {"one byte", 5, 1}, {"empty", 2, 0}};
    // alignas(8) makes offsets 1, 3 and 5 surely unaligned, and the 0x5a fill around each range
    // changes the result if ipChecksum reads outside it.
    alignas(8) uint8_t buf[24];
    for (const auto& c : cases) {
        std::memset(buf, 0x5a, sizeof buf);
        for (size_t i = 0; i < c.length; ++i)
            buf[c.offset + i] = uint8_t(0x11 * (i + 1) + 0xf0);
        Bytes copy(buf + c.offset, buf + c.offset + c.length);
        EXPECT_EQ(dhcp::ipChecksum(buf + c.offset, c.length), sum16(copy)) << c.name;
    }
    // An odd length pads with a zero byte below: {0xab} sums as 0xab00.
    const uint8_t one = 0xab;
    EXPECT_EQ(dhcp::ipChecksum(&one, 1), 0xab00);
    // Carries wrap round.
    const uint8_t ff[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x02};
    // 0xffff + 0xffff + 0x0002 = 0x20000, which folds to 0x0000 + 0x2 = 0x0002.
    EXPECT_EQ(dhcp::ipChecksum(ff, sizeof ff), 0x0002);
}

}  // namespace
