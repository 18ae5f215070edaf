#include "entry_text.h"

#include <arpa/inet.h>
#include <linux/netfilter/xt_conntrack.h>
#include <linux/netfilter/xt_mac.h>
#include <linux/netfilter/xt_multiport.h>
#include <linux/netfilter_ipv4/ip_tables.h>
#include <linux/netfilter_ipv6/ip6_tables.h>

#include <cstdio>
#include <cstring>

namespace {
std::string addrText(int family, const void* a)
{
    char buf[64];
    inet_ntop(family, a, buf, sizeof buf);
    return buf;
}

std::string matchText(const uint8_t* m, size_t room)
{
    if (room < sizeof(xt_entry_match))
        return " match:short";
    xt_entry_match head;
    std::memcpy(&head, m, sizeof head);
    std::string name(head.u.user.name, strnlen(head.u.user.name, sizeof head.u.user.name));
    std::string out = " match:" + name + "/" + std::to_string(head.u.user.revision) + "/" +
                      std::to_string(head.u.user.match_size);
    const uint8_t* data = m + sizeof head;
    char buf[128];
    if (name == "mac") {
        xt_mac_info i;
        std::memcpy(&i, data, sizeof i);
        std::snprintf(buf, sizeof buf, " %02x:%02x:%02x:%02x:%02x:%02x inv=%d", i.srcaddr[0], i.srcaddr[1],
                      i.srcaddr[2], i.srcaddr[3], i.srcaddr[4], i.srcaddr[5], i.invert);
        out += buf;
    } else if (name == "multiport") {
        xt_multiport_v1 i;
        std::memcpy(&i, data, sizeof i);
        std::snprintf(buf, sizeof buf, " flags=%d count=%d ports=%d,%d inv=%d", i.flags, i.count, i.ports[0],
                      i.ports[1], i.invert);
        out += buf;
    } else if (name == "conntrack") {
        xt_conntrack_mtinfo3 i;
        std::memcpy(&i, data, sizeof i);
        std::snprintf(buf, sizeof buf, " flags=%d states=0x%x", i.match_flags, i.state_mask);
        out += buf;
    } else if (name == "icmp6") {
        ip6t_icmp i;
        std::memcpy(&i, data, sizeof i);
        std::snprintf(buf, sizeof buf, " type=%d codes=%d-%d", i.type, i.code[0], i.code[1]);
        out += buf;
    }
    return out;
}

template <class E>
std::string tail(const std::vector<uint8_t>& e, const E& h)
{
    std::string out;
    if (h.target_offset > sizeof(E))
        out += matchText(e.data() + sizeof(E), h.target_offset - sizeof(E));
    if (h.next_offset != e.size() || h.target_offset + sizeof(xt_standard_target) > e.size())
        return out + " bad-size";
    xt_standard_target t;
    std::memcpy(&t, e.data() + h.target_offset, sizeof t);
    out += " -> " + std::string(t.target.u.user.name) + "/" + std::to_string(t.target.u.user.target_size);
    out += " @" + std::to_string(h.target_offset) + "/" + std::to_string(h.next_offset);
    return out;
}
}  // namespace

std::string entryText(const std::vector<uint8_t>& e, bool v6)
{
    std::string out;
    if (v6) {
        if (e.size() < sizeof(ip6t_entry))
            return "short";
        ip6t_entry h;
        std::memcpy(&h, e.data(), sizeof h);
        if (!IN6_IS_ADDR_UNSPECIFIED(&h.ipv6.smsk))
            out += addrText(AF_INET6, &h.ipv6.src) + "/" + addrText(AF_INET6, &h.ipv6.smsk) + " ";
        out += "p=" + std::to_string(h.ipv6.proto);
        if (h.ipv6.flags & IP6T_F_PROTO)
            out += " P";
        return out + tail(e, h);
    }
    if (e.size() < sizeof(ipt_entry))
        return "short";
    ipt_entry h;
    std::memcpy(&h, e.data(), sizeof h);
    if (h.ip.smsk.s_addr)
        out += addrText(AF_INET, &h.ip.src) + "/" + addrText(AF_INET, &h.ip.smsk) + " ";
    out += "p=" + std::to_string(h.ip.proto);
    return out + tail(e, h);
}
