// IPv6 on an interface: on or off, autoconfiguration, static addresses,
// on-link and default routes, and the route list of the IPv6 page.
#include "fileutil.h"
#include "iface.h"
#include "ip_addr.h"
#include "net_setup.h"
#include "param_access.h"
#include "task.h"

#include <linux/ipv6.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/route.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {
const char kIfInet6[] = "/proc/net/if_inet6";
const char kIpv6Route[] = "/proc/net/ipv6_route";

// Writes one per-device IPv6 setting, e.g. device eth0 and file accept_ra give
// /proc/sys/net/ipv6/conf/eth0/accept_ra.
void writeConf(const char* device, const char* file, const char* value)
{
    char path[96];
    std::snprintf(path, sizeof path, "/proc/sys/net/ipv6/conf/%s/%s", device, file);
    writeTextFile(path, value);
}

// Exact presence of an address on a device in the kernel's list.
bool hasInet6Address(const IpAddr& address, const char* device)
{
    FILE* f = std::fopen(kIfInet6, "re");
    if (!f)
        return false;
    bool found = false;
    char line[256];
    // The loop stops at the first line whose device matches and whose address equals address.
    // Equality ignores scope, and a list that cannot be opened counts as absent.
    while (!found && std::fgets(line, sizeof line, f)) {
        IpAddr a;
        int prefix = 0;
        char dev[16];
        found = parseInet6Line(line, a, prefix, dev) && std::strcmp(dev, device) == 0 && a == address;
    }
    std::fclose(f);
    return found;
}

// A request on a fresh IPv6 datagram socket.
bool inet6Request(unsigned long req, void* arg)
{
    // The socket serves only to carry the ioctl and is closed after each request, whatever the
    // result.
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool ok = ioctl(fd, req, arg) == 0;
    close(fd);
    return ok;
}

// One line of the kernel's IPv6 route table.
struct RouteLine {
    // dst and hop hold 32 hex digits and a terminator; dev takes at most 15 characters.
    char dst[33], hop[33], dev[16];
    unsigned dstLen, srcLen, metric, refs, use, flags;
};

// False for a line that does not give all nine fields.
bool readRouteLine(const char* line, RouteLine& r)
{
    // The fields are destination, its prefix length, source (skipped), source length, next hop,
    // metric, reference count, use count, flags and device, with every number in hex.
    return std::sscanf(line, "%32s %8x %*32s %8x %32s %8x %8x %8x %8x %15s", r.dst, &r.dstLen, &r.srcLen, r.hop,
                       &r.metric, &r.refs, &r.use, &r.flags, r.dev) == 9;
}

// The gateways of the default routes of metric on a device in the
// kernel's table.
std::vector<IpAddr> defaultGateways(const char* device, unsigned metric)
{
    std::vector<IpAddr> found;
    FILE* f = std::fopen(kIpv6Route, "re");
    if (!f)
        return found;
    char line[512];
    RouteLine r;
    // Reading stops at the first line that does not give all nine fields.
    while (std::fgets(line, sizeof line, f) && readRouteLine(line, r)) {
        IpAddr d, g;
        // A route is kept only if it is a default destination (length 0 and all-zero address) with
        // the gateway flag, on device, at metric.
        if (r.dstLen != 0 || r.metric != metric || !(r.flags & RTF_GATEWAY) || std::strcmp(r.dev, device) != 0 ||
            !d.parse(r.dst) || d.isSet() || !g.parse(r.hop))
            continue;
        found.push_back(g);
    }
    std::fclose(f);
    return found;
}

bool defaultRoute(bool add, const IpAddr& gateway, unsigned metric, int ifindex)
{
    in6_rtmsg rt{};
    // Destination and its length stay zero, which makes the request concern the default route
    // through gateway.
    std::memcpy(&rt.rtmsg_gateway, gateway.v6, sizeof gateway.v6);
    rt.rtmsg_metric = metric;
    rt.rtmsg_flags = RTF_UP | RTF_GATEWAY;
    rt.rtmsg_ifindex = ifindex;
    return inet6Request(add ? SIOCADDRT : SIOCDELRT, &rt);
}

}  // namespace

bool IFace::setIpv6Gateway(const IpAddr& gateway, unsigned metric, const char* dev)
{
    const char* d = device(dev);
    const int index = int(if_nametoindex(d));
    // An unknown device has index 0, and nothing is changed.
    if (index == 0)
        return false;
    const bool wanted = gateway.isV6() && gateway.isSet();
    bool present = false;
    // Every default route of this metric on the device, other than the wanted gateway, is deleted.
    // E.g. with A and B present and A wanted, B goes and A stays without a new request.
    for (const IpAddr& g : defaultGateways(d, metric)) {
        if (wanted && g == gateway)
            present = true;
        else
            defaultRoute(false, g, metric, index);
    }
    // An unset or non-IPv6 gateway only removes routes; otherwise the result is that of adding the
    // route when it was missing.
    return !wanted || present || defaultRoute(true, gateway, metric, index);
}

bool IFace::setIpv6Autoconf(bool on, const char* dev)
{
    const char* d = device(dev);
    // Both settings follow on; the results of the writes are not checked, and true is always
    // returned.
    writeConf(d, "autoconf", on ? "1" : "0");
    writeConf(d, "accept_ra", on ? "1" : "0");
    return true;
}

bool IFace::enableIpv6(bool on)
{
    bool result = true;
    // Enabling comes first, so the address and route requests below find IPv6 turned on.
    if (on)
        result = writeTextFile("/proc/sys/net/ipv6/conf/all/disable_ipv6", "0");
    // Router advertisements make addresses only while autoconfiguration is
    // wanted: a static set-up keeps to its own address.
    const bool autoconf = paramOn(pk::ipv6_auto);
    setIpv6Autoconf(on && autoconf);
    IpAddr gateway;
    if (!autoconf) {
        const IpAddr addr = paramAddr(pk::ipv6_addr);
        const IpAddr router = paramAddr(pk::ipv6_router);
        const int prefix = int(paramInt(pk::ipv6_pfxlen, 64));
        // The static address and on-link route are added when on and removed when off; the prefix
        // is 64 when the parameter is absent.
        if (addr.isSet())
            setIpv6Address(on, addr, prefix);
        if (router.isSet())
            setIpv6Route(on, router, prefix);
        if (on && router.isSet())
            gateway = router;
    }
    // The static set-up's default route; without a router (or with
    // autoconfiguration, which takes it from the advertisements) none of
    // ours stays, also one left by an earlier router.
    setIpv6Gateway(gateway, kIpv6GatewayMetric);
    // Disabling comes last, after the static address, route and gateway have been removed.
    if (!on)
        result = writeTextFile("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
    // bindv6only is 0 while IPv6 is on and 1 while it is off.
    writeTextFile("/proc/sys/net/ipv6/bindv6only", on ? "0" : "1");
    // Only the disable_ipv6 writes decide the result.
    return result;
}

bool IFace::setIpv6Address(bool add, const IpAddr& address, int prefix, const char* dev)
{
    if (!address.isV6() || !address.isSet())
        return false;
    const char* d = device(dev);
    // If the address is already present when adding, or already absent when removing, the call
    // succeeds with no request and no announcement.
    if (hasInet6Address(address, d) == add)
        return true;
    in6_ifreq req{};
    std::memcpy(&req.ifr6_addr, address.v6, sizeof address.v6);
    req.ifr6_prefixlen = uint32_t(prefix);
    req.ifr6_ifindex = int(if_nametoindex(d));
    if (req.ifr6_ifindex == 0)
        return false;
    if (!inet6Request(add ? SIOCSIFADDR : SIOCDIFADDR, &req))
        return false;
    // Tasks hear of the change only after the kernel has accepted it.
    PipeMsg msg{0, PM_ADDRCHG, 0, 0};
    Task::postAll(&msg);
    return true;
}

bool IFace::setIpv6Route(bool add, const IpAddr& address, int prefix)
{
    if (!address.isV6())
        return false;
    in6_rtmsg rt{};
    std::memcpy(&rt.rtmsg_dst, address.v6, sizeof address.v6);
    // This makes an on-link route to address/prefix with metric 10, and prefix 128 makes it a host
    // route.
    rt.rtmsg_dst_len = uint16_t(prefix);
    rt.rtmsg_metric = 10;
    rt.rtmsg_flags = RTF_UP | (prefix == 128 ? RTF_HOST : 0);
    // Always the interface itself, never one of its alias devices.
    rt.rtmsg_ifindex = int(if_nametoindex(name));
    return inet6Request(add ? SIOCADDRT : SIOCDELRT, &rt);
}

bool prefixToMask(unsigned char* buf, int prefix, size_t len)
{
    if (!buf)
        return false;
    // The buffer is zeroed first, so a refused prefix leaves an all-zero mask.
    std::memset(buf, 0, len);
    if (prefix < 0 || size_t(prefix) > len * 8)
        return false;
    size_t whole = size_t(prefix) / 8;
    std::memset(buf, 0xff, whole);
    // The partial byte keeps the top prefix%8 bits. Prefix 20 with 16 bytes gives ff ff f0 00 ...,
    // since 0xff00 >> 4 is 0x0ff0, whose low byte is 0xf0. A prefix of exactly len*8 fills every
    // byte and writes nothing past them.
    if (prefix % 8)
        buf[whole] = uint8_t(0xff00 >> (prefix % 8));
    return true;
}

int ipv6RoutesToPage(const char* device, PageVars& request, const char* routeFile)
{
    int count = 0;
    // When routeFile is given, it is read in place of the kernel's table and must have the same
    // format; a file that cannot be opened lists nothing.
    FILE* f = std::fopen(routeFile ? routeFile : kIpv6Route, "re");
    if (f) {
        char line[512];
        RouteLine r;
        while (std::fgets(line, sizeof line, f) && readRouteLine(line, r)) {
            // Host routes and routes of other devices are left out, and a null device lists
            // nothing.
            if (r.dstLen == 128 || !device || std::strcmp(r.dev, device) != 0)
                continue;
            IpAddr dstAddr, hopAddr;
            if (!dstAddr.parse(r.dst))
                continue;
            char name[32], value[64];
            std::snprintf(name, sizeof name, "Net6_%d", count);
            request.set(name, dstAddr.text());
            // Only a line whose next hop parses advances count; otherwise its Net6_ value sits
            // under an index that the next line reuses.
            if (hopAddr.parse(r.hop)) {
                std::snprintf(name, sizeof name, "Router6_%d", count);
                request.set(name, hopAddr.text());
                std::snprintf(name, sizeof name, "PLen6_%d", count);
                std::snprintf(value, sizeof value, "%u", r.dstLen);
                request.set(name, value);
                ++count;
            }
        }
        std::fclose(f);
    }
    char value[16];
    std::snprintf(value, sizeof value, "%d", count);
    // Net6_#, Router6_# and PLen6_# all carry the count, which is 0 when nothing was listed.
    for (const char* key : {"Net6_", "Router6_", "PLen6_"}) {
        char name[16];
        std::snprintf(name, sizeof name, "%s%c", key, '#');
        request.set(name, value);
    }
    return count;
}
