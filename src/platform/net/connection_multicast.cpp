// Multicast membership and shared datagram ports.
#include "connection.h"
#include "iface.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace {
constexpr int kAddressTries = 21;
constexpr int kAddressTryTicks = 50;
}  // namespace

bool Connection::joinGroup(int p, const IpAddr& group, bool dontRoute)
{
    if (!iface)
        return false;
    bool haveAddr = false;
    for (int i = 0; i < kAddressTries; ++i) {
        IpAddr a(false);
        if (iface->getAddress(a, vlanId)) {
            local = a;
            haveAddr = true;
            break;
        }
        if (i + 1 < kAddressTries)
            taskSleep(kAddressTryTicks);
    }
    if (!haveAddr)
        return false;

    port = p;
    reuseAddr();
    setMulticastTtl(1);
    if (dontRoute)
        setDontRoute();

    if (family == AF_INET6) {
        IpAddr any(true);
        any.port = htons(uint16_t(p));
        if (::bind(fd, any.sockAddr(), any.sockLen()) != 0)
            return false;
        char dev[16];
        deviceName(iface, vlanId, dev);
        ipv6_mreq mr{};
        std::memcpy(&mr.ipv6mr_multiaddr, group.v6, sizeof group.v6);
        mr.ipv6mr_interface = if_nametoindex(dev);
        return setsockopt(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &mr, sizeof mr) == 0;
    }

    const bool broadcast = group == broadcastV4;
    IpAddr at(false);
    at.v4 = broadcast ? 0 : group.v4;
    at.port = htons(uint16_t(p));
    if (::bind(fd, at.sockAddr(), at.sockLen()) != 0)
        return false;
    if (!broadcast) {
        ip_mreq mr{};
        mr.imr_multiaddr.s_addr = group.v4;
        mr.imr_interface.s_addr = local.v4;
        if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr) != 0)
            return false;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
        local.copyFrom(reinterpret_cast<sockaddr*>(&ss));
    return true;
}

bool Connection::bindOrJoin(int p, bool shared, bool dontRoute, bool any)
{
    if (shared)
        return joinGroup(p, broadcastV4, dontRoute);
    return bind(p, any, -1);
}
