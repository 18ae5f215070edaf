// The access filter's entries, laid out by the kernel's own structs.
#include "filter_entries.h"

#include <linux/netfilter/x_tables.h>
#include <linux/netfilter/nf_conntrack_common.h>
#include <linux/netfilter/xt_conntrack.h>
#include <linux/netfilter/xt_mac.h>
#include <linux/netfilter/xt_multiport.h>
#include <linux/netfilter_ipv4/ip_tables.h>
#include <linux/netfilter_ipv6/ip6_tables.h>

#include <cstring>

namespace filter {
namespace {

// A match is its header followed by the data of its kind, the whole
// aligned.
template <class Info>
constexpr size_t matchSize()
{
    return XT_ALIGN(sizeof(xt_entry_match) + sizeof(Info));
}

constexpr size_t kTargetSize = XT_ALIGN(sizeof(xt_standard_target));
constexpr size_t kMacSize = matchSize<xt_mac_info>();
constexpr size_t kMultiportSize = matchSize<xt_multiport_v1>();

// The layout libiptc and the kernel expect, on 64-bit hosts and on 32-bit
// ARM alike.
static_assert(sizeof(ipt_entry) == 112, "IPv4 entry header");
static_assert(sizeof(ip6t_entry) == 168, "IPv6 entry header");
static_assert(kTargetSize == 40, "standard target");
static_assert(kMacSize == 48, "mac match");
static_assert(kMultiportSize == 80, "multiport match, revision 1");

// A match as bytes: its header (size, name, revision) and data.
struct Match {
    std::vector<uint8_t> bytes;
};

template <class Info>
Match makeMatch(const Info& info, const char* name, uint8_t revision)
{
    const size_t size = matchSize<Info>();
    xt_entry_match head;
    std::memset(&head, 0, sizeof head);
    head.u.user.match_size = uint16_t(size);
    std::strncpy(head.u.user.name, name, sizeof head.u.user.name - 1);
    head.u.user.revision = revision;
    Match out;
    out.bytes.assign(size, 0);
    std::memcpy(out.bytes.data(), &head, sizeof head);
    std::memcpy(out.bytes.data() + sizeof head, &info, sizeof(Info));
    return out;
}

// Header, the match, the standard target; offsets from the sizes.
template <class E>
Entry assemble(E& head, const Match& match, const char* target)
{
    const size_t h = sizeof(E);
    const size_t m = match.bytes.size();
    head.target_offset = uint16_t(h + m);
    head.next_offset = uint16_t(h + m + kTargetSize);
    Entry e(h + m + kTargetSize, 0);
    std::memcpy(e.data(), &head, h);
    if (m)
        std::memcpy(e.data() + h, match.bytes.data(), m);
    xt_standard_target t;
    std::memset(&t, 0, sizeof t);
    t.target.u.user.target_size = uint16_t(kTargetSize);
    std::strncpy(t.target.u.user.name, target, sizeof t.target.u.user.name - 1);
    // libiptc turns the name into the verdict.
    t.verdict = 0;
    std::memcpy(e.data() + h + m, &t, sizeof t);
    return e;
}

void maskBytes(uint8_t* mask, size_t len, int prefix)
{
    std::memset(mask, 0, len);
    for (size_t i = 0; i < len && prefix > 0; ++i, prefix -= 8)
        mask[i] = prefix >= 8 ? 0xff : uint8_t(0xff << (8 - prefix));
}

// An entry header that matches every protocol: IPv4 protocol 0; IPv6
// protocol 0 without the protocol flag (the save tool then prints no "-p").
Entry anyProtocol(bool v6, const Match& match, const char* target)
{
    if (v6) {
        ip6t_entry e;
        std::memset(&e, 0, sizeof e);
        return assemble(e, match, target);
    }
    ipt_entry e;
    std::memset(&e, 0, sizeof e);
    return assemble(e, match, target);
}

Entry withProtocol(bool v6, uint16_t proto, const Match& match, const char* target)
{
    if (v6) {
        ip6t_entry e;
        std::memset(&e, 0, sizeof e);
        e.ipv6.proto = proto;
        e.ipv6.flags = IP6T_F_PROTO;
        return assemble(e, match, target);
    }
    ipt_entry e;
    std::memset(&e, 0, sizeof e);
    e.ip.proto = proto;
    return assemble(e, match, target);
}
}  // namespace

Entry ipAccept(bool v6, const uint8_t* addr, int prefix)
{
    if (v6) {
        ip6t_entry e;
        std::memset(&e, 0, sizeof e);
        maskBytes(e.ipv6.smsk.s6_addr, 16, prefix);
        for (int i = 0; i < 16; ++i)
            e.ipv6.src.s6_addr[i] = addr[i] & e.ipv6.smsk.s6_addr[i];
        return assemble(e, Match{}, "ACCEPT");
    }
    ipt_entry e;
    std::memset(&e, 0, sizeof e);
    uint8_t mask[4], src[4];
    maskBytes(mask, 4, prefix);
    for (int i = 0; i < 4; ++i)
        src[i] = addr[i] & mask[i];
    std::memcpy(&e.ip.smsk, mask, 4);
    std::memcpy(&e.ip.src, src, 4);
    return assemble(e, Match{}, "ACCEPT");
}

Entry macAccept(bool v6, const uint8_t mac[6])
{
    xt_mac_info m;
    std::memset(&m, 0, sizeof m);
    std::memcpy(m.srcaddr, mac, 6);
    return anyProtocol(v6, makeMatch(m, "mac", 0), "ACCEPT");
}

Entry dropRule(bool v6, Level level, uint16_t dsvPort, uint16_t sslPort)
{
    switch (level) {
    case Level::Dsv: {
        xt_multiport_v1 m;
        std::memset(&m, 0, sizeof m);
        m.flags = XT_MULTIPORT_DESTINATION;
        m.count = 2;
        m.ports[0] = dsvPort;
        m.ports[1] = sslPort;
        return withProtocol(v6, IPPROTO_TCP, makeMatch(m, "multiport", 1), "DROP");
    }
    case Level::Tcp:
        return withProtocol(v6, IPPROTO_TCP, Match{}, "DROP");
    case Level::All:
        break;
    }
    return anyProtocol(v6, Match{}, "DROP");
}

Entry establishedAccept(bool v6)
{
    xt_conntrack_mtinfo3 m;
    std::memset(&m, 0, sizeof m);
    m.match_flags = XT_CONNTRACK_STATE;
    m.state_mask = XT_CONNTRACK_STATE_BIT(IP_CT_ESTABLISHED) | XT_CONNTRACK_STATE_BIT(IP_CT_RELATED);
    return anyProtocol(v6, makeMatch(m, "conntrack", 3), "ACCEPT");
}

Entry icmp6Accept(uint8_t type)
{
    ip6t_icmp m;
    std::memset(&m, 0, sizeof m);
    m.type = type;
    m.code[0] = 0;
    m.code[1] = 0xff;
    return withProtocol(true, IPPROTO_ICMPV6, makeMatch(m, "icmp6", 0), "ACCEPT");
}

}  // namespace filter
