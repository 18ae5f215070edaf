// Which leases the client refuses and which values it leaves out of a
// lease: addresses no host can have as its own (0.0.0.0, loopback,
// multicast, class E with the limited broadcast, the network and broadcast
// address of the leased subnet), and masks, routers and name servers of
// the same kinds; and the replies refused outright (an ACK that is not the
// answer to the REQUEST, a link-local lease).
#include "dhcp_message.h"
#include "ip_addr.h"
#include "unicast4.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A reply of type (0: BOOTP, no option 53) leasing yiaddr, with mask
// (option 1, "" none) and further option bytes, ended by 255.
Bytes reply(int type, const char* yiaddr, const char* mask = "", const Bytes& more = {})
{
    // The reply is the 236-byte fixed BOOTP header plus the 4-byte cookie, all zero, so options
    // start at byte 240. ciaddr, xid and chaddr stay zero, and none of the calls in this file
    // takes a MAC or xid to compare them with.
    Bytes b(240, 0);
    // Op 2 marks a BOOTREPLY, and htype 1 with hlen 6 describes an Ethernet hardware address.
    b[0] = 2;
    b[1] = 1;
    b[2] = 6;
    // The word is copied as IpAddr stores it, as the mask and option addresses are below, so every
    // address in the reply has the same byte order.
    const uint32_t y = IpAddr(yiaddr).v4;
    std::memcpy(&b[16], &y, 4);
    // The DHCP magic cookie, at offsets 236 to 239.
    const uint8_t cookie[] = {99, 130, 83, 99};
    std::memcpy(&b[236], cookie, 4);
    // Type 0 leaves option 53 out entirely, which is how a plain BOOTP reply looks; any other
    // value is written as a one-byte message type.
    if (type)
        b.insert(b.end(), {53, 1, uint8_t(type)});
    // An empty mask string writes no option 1, so the code under test has only the stored prefix
    // to go by.
    if (*mask) {
        const uint32_t m = IpAddr(mask).v4;
        b.insert(b.end(), {1, 4});
        b.insert(b.end(), reinterpret_cast<const uint8_t*>(&m),
                 reinterpret_cast<const uint8_t*>(&m) + 4);
    }
    b.insert(b.end(), more.begin(), more.end());
    // Option 255 closes the list, after any bytes passed in more.
    b.push_back(255);
    return b;
}

// Builds one option with four length bytes per address: two name servers give code 6, length 8,
// then the eight address bytes.
Bytes addrOption(uint8_t code, std::vector<const char*> addrs)
{
    Bytes o = {code, uint8_t(4 * addrs.size())};
    for (const char* a : addrs) {
        const uint32_t w = IpAddr(a).v4;
        o.insert(o.end(), reinterpret_cast<const uint8_t*>(&w),
                 reinterpret_cast<const uint8_t*>(&w) + 4);
    }
    return o;
}

// Turns a stored address word back into dotted text for comparison with the expected strings.
std::string text(uint32_t netWord)
{
    return IpAddr(netWord).text();
}

// One row of the leased-address table: the reply's message type, its offered address and mask, and
// the verdict replyAddressUsable should give.
struct AddressCase {
    const char* name;
    int type;
    const char* yiaddr;
    const char* mask;  // option 1, "" none
    // The prefix the address gets when the reply has no usable mask; it is passed as the third
    // argument of replyAddressUsable.
    int storedPrefix;  // ip_pfxlen
    // True means the address may be taken.
    bool taken;
};

class DhcpLeaseSanity : public ::testing::TestWithParam<AddressCase> {};

TEST_P(DhcpLeaseSanity, LeasedAddress)
{
    const AddressCase& c = GetParam();
    const Bytes b = reply(c.type, c.yiaddr, c.mask);
    EXPECT_EQ(dhcp::replyAddressUsable(b.data(), b.size(), c.storedPrefix), c.taken);
}

// kBootp is 0 so that reply() writes no option 53.
constexpr int kOffer = dhcp::kOffer, kAck = dhcp::kAck, kNak = dhcp::kNak, kBootp = 0;

INSTANTIATE_TEST_SUITE_P(
    Replies, DhcpLeaseSanity,
    ::testing::Values(
        AddressCase{"Routable", kOffer, "198.18.0.120", "255.255.255.0", 24, true},
        AddressCase{"Zero", kOffer, "0.0.0.0", "255.255.255.0", 24, false},
        AddressCase{"LimitedBroadcast", kOffer, "255.255.255.255", "255.255.255.0", 24, false},
        AddressCase{"MulticastLow", kOffer, "224.0.0.1", "", 24, false},
        AddressCase{"MulticastHigh", kOffer, "239.255.255.250", "", 24, false},
        AddressCase{"ClassE", kOffer, "240.0.0.1", "", 24, false},
        AddressCase{"ClassETop", kOffer, "254.255.255.254", "", 24, false},
        AddressCase{"Loopback", kOffer, "127.0.0.1", "", 24, false},
        AddressCase{"LoopbackOther", kOffer, "127.18.0.120", "", 24, false},
        AddressCase{"NetworkAddress", kOffer, "198.18.0.0", "255.255.255.0", 24, false},
        AddressCase{"SubnetBroadcast", kOffer, "198.18.0.255", "255.255.255.0", 24, false},
        // The subnet is the reply's own mask, not the stored prefix.
        AddressCase{"BroadcastOfOfferedMask", kOffer, "198.18.0.127", "255.255.255.128", 24, false},
        AddressCase{"HostUnderOfferedMask", kOffer, "198.18.0.255", "255.255.254.0", 24, true},
        AddressCase{"NetworkOfOfferedMask", kOffer, "10.1.0.0", "255.255.0.0", 24, false},
        // Without a (usable) mask, the prefix the address will get.
        AddressCase{"BroadcastOfStoredPrefix", kOffer, "198.18.0.255", "", 24, false},
        AddressCase{"HostUnderStoredPrefix", kOffer, "198.18.0.255", "", 16, true},
        AddressCase{"BroadcastUnderBadMask", kOffer, "198.18.0.255", "255.0.255.0", 24, false},
        AddressCase{"LinkLocalGetsPrefix24", kOffer, "169.254.7.255", "", 16, false},
        // Link-local addresses are the client's own fallback, never a lease.
        AddressCase{"LinkLocal", kOffer, "169.254.0.1", "255.255.0.0", 16, false},
        AddressCase{"AckLinkLocal", kAck, "169.254.0.1", "", 24, false},
        // A /31 has neither network nor broadcast address.
        AddressCase{"PointToPoint", kOffer, "198.18.0.0", "255.255.255.254", 24, true},
        AddressCase{"LastOctetInMulticastRange", kOffer, "10.0.0.230", "255.0.0.0", 24, true},
        AddressCase{"AckRoutable", kAck, "198.18.0.120", "255.255.255.0", 24, true},
        AddressCase{"AckZero", kAck, "0.0.0.0", "", 24, false},
        AddressCase{"AckLimitedBroadcast", kAck, "255.255.255.255", "", 24, false},
        AddressCase{"AckSubnetBroadcast", kAck, "198.18.0.255", "255.255.255.0", 24, false},
        AddressCase{"BootpRoutable", kBootp, "198.18.0.120", "255.255.255.0", 24, true},
        AddressCase{"BootpLimitedBroadcast", kBootp, "255.255.255.255", "", 24, false},
        AddressCase{"BootpLoopback", kBootp, "127.0.0.1", "", 24, false},
        // A NAK carries no address.
        AddressCase{"Nak", kNak, "0.0.0.0", "", 24, true}),
    [](const ::testing::TestParamInfo<AddressCase>& i) { return std::string(i.param.name); });

// For anything shorter than the 240-byte fixed part, replyAddressUsable answers true; 239 is one
// byte short of the cookie's end.
TEST(DhcpLeaseSanityReply, ShortRepliesPass)
{
    // The acceptance test refuses them; nothing past the bytes is read.
    for (size_t n : {0u, 1u, 239u}) {
        Bytes b(n, 0);
        // With n 0 a null pointer is passed, so the function has to decide on the length alone.
        EXPECT_TRUE(dhcp::replyAddressUsable(n ? b.data() : nullptr, n, 24)) << n;
    }
}

TEST(DhcpLeaseSanityReply, MaskPrefix)
{
    const struct {
        const char* mask;
        int prefix;
    } cases[] = {{"255.255.255.0", 24},   {"255.0.0.0", 8},      {"128.0.0.0", 1},
                 {"255.255.255.254", 31}, {"0.0.0.0", -1},       {"255.255.255.255", -1},
                 {"255.0.255.0", -1},     {"255.255.255.1", -1}, {"0.255.255.255", -1},
                 {"255.255.254.255", -1}};
    for (const auto& c : cases)
        EXPECT_EQ(unicast4::maskPrefix(IpAddr(c.mask).v4), c.prefix) << c.mask;
}

// Mask, router and name servers: what stays of them, and the values
// dropped. Lists are comma-separated; what stays reads "/prefix router a
// dns b,c" (parts left out when absent).
struct ValuesCase {
    const char* name;
    const char* mask;     // option 1, "" none
    const char* routers;  // option 3, "" none
    const char* dns;      // option 6, "" none
    const char* left;
    // Expected dropUnusable() entries joined by commas, "" when nothing is dropped.
    const char* dropped;
};

// Splits a comma list into store and returns pointers into its strings. The pointers last only
// until the next call clears store, so each result must be used before splitting again. An empty
// list gives no entries, and a trailing comma gives an empty last one.
std::vector<const char*> split(const char* list, std::vector<std::string>& store)
{
    store.clear();
    std::string s = list;
    for (size_t from = 0; !s.empty() && from <= s.size();) {
        size_t comma = s.find(',', from);
        if (comma == std::string::npos)
            comma = s.size();
        store.push_back(s.substr(from, comma - from));
        from = comma + 1;
    }
    // The pointers are taken only after every push_back, since growing store can move short
    // strings and leave earlier c_str() pointers dangling.
    std::vector<const char*> r;
    for (const std::string& a : store)
        r.push_back(a.c_str());
    return r;
}

// A prefix of 0 stands for no mask and a dns2 of 0 for no second name server, so those parts are
// left out of the text.
std::string whatStays(const dhcp::ReplyOptions& r)
{
    std::string s;
    if (r.prefix)
        s += "/" + std::to_string(r.prefix);
    if (r.hasRouter)
        s += std::string(s.empty() ? "" : " ") + "router " + text(r.router);
    if (r.hasDns)
        s += std::string(s.empty() ? "" : " ") + "dns " + text(r.dns1) +
            (r.dns2 ? "," + text(r.dns2) : "");
    return s;
}

class DhcpLeaseSanityValues : public ::testing::TestWithParam<ValuesCase> {};

TEST_P(DhcpLeaseSanityValues, UnusableValuesDropped)
{
    const ValuesCase& c = GetParam();
    std::vector<std::string> store;
    Bytes more;
    if (*c.routers) {
        // The router pointers are used here, before the name-server split below clears store.
        const Bytes o = addrOption(3, split(c.routers, store));
        more.insert(more.end(), o.begin(), o.end());
    }
    if (*c.dns) {
        const Bytes o = addrOption(6, split(c.dns, store));
        more.insert(more.end(), o.begin(), o.end());
    }
    const Bytes b = reply(kAck, "198.18.0.120", c.mask, more);
    dhcp::ReplyOptions r;
    ASSERT_TRUE(dhcp::parseReply(b.data(), b.size(), r));
    std::string dropped;
    // dropUnusable falls back on the stored prefix 24, removes values from r in place and returns
    // one text per value removed.
    for (const std::string& d : dhcp::dropUnusable(r, 24))
        dropped += (dropped.empty() ? "" : ",") + d;
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_EQ(whatStays(r), c.left);
}

INSTANTIATE_TEST_SUITE_P(
    Leases, DhcpLeaseSanityValues,
    ::testing::Values(
        ValuesCase{"AllUsable", "255.255.255.0", "198.18.0.1", "198.18.0.53,198.18.0.54",
                   "/24 router 198.18.0.1 dns 198.18.0.53,198.18.0.54", ""},
        ValuesCase{"ServersElsewhere", "255.255.255.0", "198.18.0.1", "198.19.0.0,198.19.255.255",
                   "/24 router 198.18.0.1 dns 198.19.0.0,198.19.255.255", ""},
        ValuesCase{"NonContiguousMask", "255.0.255.0", "198.18.0.1", "", "router 198.18.0.1",
                   "mask 255.0.255.0"},
        ValuesCase{"ZeroMask", "0.0.0.0", "", "", "", "mask 0.0.0.0"},
        ValuesCase{"AllOnesMask", "255.255.255.255", "", "", "", "mask 255.255.255.255"},
        ValuesCase{"RouterLimitedBroadcast", "255.255.255.0", "255.255.255.255", "", "/24",
                   "router 255.255.255.255"},
        ValuesCase{"RouterZero", "255.255.255.0", "0.0.0.0", "", "/24", "router 0.0.0.0"},
        ValuesCase{"RouterMulticast", "", "224.0.0.2", "", "", "router 224.0.0.2"},
        ValuesCase{"RouterLoopback", "", "127.0.0.1", "", "", "router 127.0.0.1"},
        ValuesCase{"RouterClassE", "", "250.1.2.3", "", "", "router 250.1.2.3"},
        // Only the first router counts.
        ValuesCase{"FirstRouterBad", "", "255.255.255.255,198.18.0.1", "", "",
                   "router 255.255.255.255"},
        ValuesCase{"RouterSubnetBroadcast", "255.255.255.0", "198.18.0.255", "", "/24",
                   "router 198.18.0.255"},
        ValuesCase{"RouterNetworkOfStoredPrefix", "", "198.18.0.0", "", "", "router 198.18.0.0"},
        // The subnet's edges are the reply's mask's, also when the stored
        // prefix differs.
        ValuesCase{"RouterHostOfOfferedMask", "255.255.254.0", "198.18.0.255", "",
                   "/23 router 198.18.0.255", ""},
        ValuesCase{"RouterEdgeUnderBadMask", "255.255.0.255", "198.18.0.255", "", "",
                   "mask 255.255.0.255,router 198.18.0.255"},
        ValuesCase{"FirstNameServerBad", "", "", "224.0.0.251,198.18.0.54", "dns 198.18.0.54",
                   "dns 224.0.0.251"},
        ValuesCase{"SecondNameServerBad", "", "", "198.18.0.53,127.0.0.53", "dns 198.18.0.53",
                   "dns 127.0.0.53"},
        ValuesCase{"BothNameServersBad", "", "", "0.0.0.0,255.255.255.255", "",
                   "dns 0.0.0.0,dns 255.255.255.255"},
        ValuesCase{"NameServerOnSubnetBroadcast", "255.255.255.0", "", "198.18.0.255", "/24",
                   "dns 198.18.0.255"},
        ValuesCase{"OneUsableNameServer", "", "", "198.18.0.53", "dns 198.18.0.53", ""},
        // The router is on the leased subnet and not the leased address.
        ValuesCase{"RouterIsTheLeasedAddress", "255.255.255.0", "198.18.0.120", "", "/24",
                   "router 198.18.0.120"},
        ValuesCase{"RouterOffTheOfferedSubnet", "255.255.255.0", "10.9.9.9", "", "/24",
                   "router 10.9.9.9"},
        ValuesCase{"RouterOffTheStoredPrefix", "", "198.18.1.1", "", "", "router 198.18.1.1"},
        ValuesCase{"RouterInTheWiderOfferedSubnet", "255.255.254.0", "198.18.1.1", "",
                   "/23 router 198.18.1.1", ""},
        ValuesCase{"RouterOfItselfUnderZeroMask", "0.0.0.0", "198.18.0.120", "", "",
                   "mask 0.0.0.0,router 198.18.0.120"}),
    [](const ::testing::TestParamInfo<ValuesCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// Replies refused as if they had never come, and why. The ACK answers a
// REQUEST for 198.18.0.120 unless the case says otherwise.
struct RefusalCase {
    const char* name;
    int type;
    const char* yiaddr;
    Bytes options;          // besides 53 and 1 (255.255.255.0)
    const char* requested;  // option 50 of the REQUEST
    const char* why;        // "" taken
};

// Option 54, server identifier 198.18.0.1.
const Bytes kServerId = {54, 4, 198, 18, 0, 1};
// Option 51, a lease of 0x00000e10, that is 3600 seconds.
const Bytes kLease = {51, 4, 0, 0, 0x0e, 0x10};

// Concatenates option pieces in order, so a case's bytes read as written.
Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes b;
    for (const Bytes& p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

class DhcpLeaseSanityRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(DhcpLeaseSanityRefusal, Reason)
{
    const RefusalCase& c = GetParam();
    const Bytes b = reply(c.type, c.yiaddr, "255.255.255.0", c.options);
    // replyRefusal gets the stored prefix 24 and the address the REQUEST asked for (0 for none),
    // and returns the reason text, empty when the reply is taken.
    EXPECT_EQ(dhcp::replyRefusal(b.data(), b.size(), 24, IpAddr(c.requested).v4), c.why);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, DhcpLeaseSanityRefusal,
    ::testing::Values(
        RefusalCase{"Ack", kAck, "198.18.0.120", join({kServerId, kLease}), "198.18.0.120", ""},
        RefusalCase{"InfiniteAck", kAck, "198.18.0.120",
                    join({kServerId, {51, 4, 0xff, 0xff, 0xff, 0xff}}), "198.18.0.120", ""},
        RefusalCase{"AckOfAnotherAddress", kAck, "198.18.0.77", join({kServerId, kLease}),
                    "198.18.0.120", "address 198.18.0.77 not the requested 198.18.0.120"},
        RefusalCase{"AckLinkLocal", kAck, "169.254.0.1", join({kServerId, kLease}), "198.18.0.120",
                    "address 169.254.0.1"},
        RefusalCase{"AckWithoutLeaseTime", kAck, "198.18.0.120", kServerId, "198.18.0.120",
                    "no lease time"},
        RefusalCase{"AckWithEmptyLeaseTime", kAck, "198.18.0.120", join({kServerId, {51, 0}}),
                    "198.18.0.120", "no lease time"},
        RefusalCase{"AckWithLeaseTimeZero", kAck, "198.18.0.120",
                    join({kServerId, {51, 4, 0, 0, 0, 0}}), "198.18.0.120", "lease time 0"},
        RefusalCase{"AckWithoutServerIdentifier", kAck, "198.18.0.120", kLease, "198.18.0.120",
                    "no server identifier"},
        RefusalCase{"AckWhenNothingWasRequested", kAck, "198.18.0.120", join({kServerId, kLease}),
                    "0.0.0.0", "address 198.18.0.120 not the requested 0.0.0.0"},
        // Offers are checked for their address only: the ACK decides.
        RefusalCase{"OfferWithoutLeaseOrServer", kOffer, "198.18.0.20", {}, "198.18.0.120", ""},
        RefusalCase{"OfferLinkLocal", kOffer, "169.254.0.1", join({kServerId, kLease}), "0.0.0.0",
                    "address 169.254.0.1"},
        RefusalCase{"Nak", kNak, "0.0.0.0", kServerId, "198.18.0.120", ""}),
    [](const ::testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.name); });

// Server addresses of a lease taken: one no host can have is left out and
// named; others (also in other subnets) are written.
TEST(DhcpLeaseSanityReply, ServerAddressesLeftOut)
{
    const struct {
        const char* name;
        // Option codes used: 42 for NTP, 69 for SMTP and 70 for POP3.
        uint8_t code;
        const char* addr;
        const char* dropped;  // "" kept
    } cases[] = {
        {"NtpElsewhere", 42, "192.0.2.123", ""},
        {"NtpLoopback", 42, "127.0.0.1", "ntp 127.0.0.1"},
        {"NtpSubnetBroadcast", 42, "198.18.0.255", "ntp 198.18.0.255"},
        {"SmtpMulticast", 69, "224.0.0.25", "smtp 224.0.0.25"},
        {"Pop3LimitedBroadcast", 70, "255.255.255.255", "pop3 255.255.255.255"},
        {"Pop3ClassE", 70, "240.0.0.110", "pop3 240.0.0.110"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes b = reply(kAck, "198.18.0.120", "255.255.255.0", addrOption(c.code, {c.addr}));
        dhcp::ReplyOptions r;
        ASSERT_TRUE(dhcp::parseReply(b.data(), b.size(), r));
        std::string dropped;
        // At most one value is dropped per case, so the entries are joined without a separator.
        for (const std::string& d : dhcp::dropUnusable(r, 24))
            dropped += d;
        EXPECT_EQ(dropped, c.dropped);
        // Reads the field of the option under test, or 0 when its has-flag is clear, so a dropped
        // value and a missing one compare alike.
        const uint32_t kept = c.code == 42 ? (r.hasNtp ? r.ntp : 0)
            : c.code == 69                 ? (r.hasSmtp ? r.smtp : 0)
                                           : (r.hasPop3 ? r.pop3 : 0);
        // A dropped server must leave nothing behind, and a kept one must stay exactly as sent.
        EXPECT_EQ(kept, *c.dropped ? 0u : IpAddr(c.addr).v4);
    }
}

}  // namespace
