#include "responder_addrs.h"

#include "connection.h"
#include "iface.h"
#include "mcast_task.h"
#include "param_access.h"
#include "ticks.h"

#include <ifaddrs.h>

#include <cstring>

namespace {
constexpr int64_t kReopenGapTicks = 1500;

int prefixOf(const sockaddr* mask)
{
    if (!mask)
        return 0;
    const uint8_t* b;
    int n;
    if (mask->sa_family == AF_INET) {
        b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
        n = 4;
    } else if (mask->sa_family == AF_INET6) {
        b = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
        n = 16;
    } else {
        return 0;
    }
    int bits = 0;
    for (int i = 0; i < n; ++i)
        for (int k = 7; k >= 0; --k) {
            if (!(b[i] & (1 << k)))
                return bits;
            ++bits;
        }
    return bits;
}

bool samePrefix(const IpAddr& a, const IpAddr& b, int prefix)
{
    if (a.family != b.family)
        return false;
    const uint8_t* x = a.isV6() ? a.v6 : reinterpret_cast<const uint8_t*>(&a.v4);
    const uint8_t* y = b.isV6() ? b.v6 : reinterpret_cast<const uint8_t*>(&b.v4);
    for (int i = 0; i < prefix; ++i) {
        const uint8_t m = uint8_t(0x80 >> (i % 8));
        if ((x[i / 8] & m) != (y[i / 8] & m))
            return false;
    }
    return true;
}
}  // namespace

bool responderLocalAddress(Connection* via, IpAddr& out)
{
    if (!via)
        return false;
    if (via->family == AF_INET6) {
        if (!via->iface)
            return false;
        char dev[16];
        deviceName(via->iface, via->vlanId, dev);
        IpAddr a(true);
        if (!via->iface->getIpv6Address(a, dev))
            return false;
        out = a;
        return true;
    }
    return via->localAddr(&out);
}

bool responderShouldReopen(const MCastTask& task, int64_t& lastTicks)
{
    if (!paramOn(pk::ipv6) || task.ipv6Usable)
        return false;
    const int64_t now = getTicks();
    if (lastTicks != kNeverReopened && now - lastTicks < kReopenGapTicks)
        return false;
    lastTicks = now;
    return true;
}

void LocalAddresses::refresh(int64_t maxAgeMs)
{
    const int64_t now = monotonicMs();
    if (readAt_ >= 0 && now - readAt_ < maxAgeMs)
        return;
    readAt_ = now;
    entries.clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr ||
            (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6))
            continue;
        Entry e;
        e.addr = IpAddr(i->ifa_addr);
        e.prefix = prefixOf(i->ifa_netmask);
        e.device = i->ifa_name ? i->ifa_name : "";
        entries.push_back(e);
    }
    freeifaddrs(list);
}

bool LocalAddresses::isOwn(const IpAddr& a) const
{
    for (const Entry& e : entries)
        if (e.addr == a)
            return true;
    return false;
}

bool LocalAddresses::onLink(const IpAddr& a, const char* device) const
{
    if (a.isV6() && a.v6[0] == 0xfe && (a.v6[1] & 0xc0) == 0x80)
        return true;
    for (const Entry& e : entries)
        if ((!device || e.device == device) && e.prefix > 0 && samePrefix(e.addr, a, e.prefix))
            return true;
    return false;
}
