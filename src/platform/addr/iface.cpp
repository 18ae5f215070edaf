// IFace: interface requests on the object's own IPv4 datagram socket.
#include "applog.h"
#include "iface.h"
#include "hw_addr.h"
#include "ip_addr.h"
#include "network_led.h"
#include "product.h"
#include "task.h"
#include "vlan_ops.h"
#include <net/if.h>
#include <net/route.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <cerrno>

IFace eth0;
IFace wlan;
IFace* pif = &eth0;
const char* const ethFace = "eth0";
const char* const wifFace = "wlan0";

namespace {
void setName(ifreq& ifr, const char* device)
{
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", device ? device : "");
}

// "%s" or, for a VLAN id >= 0, "%s.%d".
void vlanDevice(char* out, const char* name, int vlanId)
{
    if (vlanId >= 0)
        std::snprintf(out, IFNAMSIZ, "%s.%d", name, vlanId);
    else
        std::snprintf(out, IFNAMSIZ, "%s", name);
}

void toSockaddrIn(sockaddr* out, uint32_t word)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = word;
    std::memcpy(out, &sin, sizeof sin);
}

// A route entry as both route requests build it.
void fillRoute(rtentry& rt, uint32_t dst, uint32_t gateway, uint32_t mask, char* dev)
{
    toSockaddrIn(&rt.rt_dst, dst);
    toSockaddrIn(&rt.rt_gateway, gateway);
    toSockaddrIn(&rt.rt_genmask, mask);
    rt.rt_flags = RTF_UP | (gateway ? RTF_GATEWAY : 0);
    rt.rt_dev = dev;
    rt.rt_metric = std::strchr(dev, '.') ? 5 : 0;
}
}  // namespace

IFace::~IFace()
{
    if (fd >= 0)
        close(fd);
}

bool IFace::openSocket()
{
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return fd >= 0;
}

bool IFace::getFlags(int& flags, const char* dev)
{
    if (fd < 0)
        return false;
    ifreq ifr{};
    setName(ifr, device(dev));
    lock();
    int r = ioctl(fd, SIOCGIFFLAGS, &ifr);
    unlock();
    if (r < 0)
        return false;
    flags = (unsigned short)ifr.ifr_flags;
    return true;
}

bool IFace::isUp(const char* dev, bool both)
{
    int flags;
    if (!getFlags(flags, dev))
        return false;
    const int want = both ? (IFF_UP | IFF_RUNNING) : IFF_UP;
    return (flags & want) == want;
}

bool IFace::isRunning()
{
    int flags;
    return getFlags(flags) && (flags & IFF_RUNNING);
}

bool IFace::setFlags(int flags, const char* dev)
{
    if (fd < 0)
        return false;
    ifreq ifr{};
    setName(ifr, device(dev));
    ifr.ifr_flags = short(flags);
    lock();
    int r = ioctl(fd, SIOCSIFFLAGS, &ifr);
    unlock();
    return r == 0;
}

bool IFace::setDown(const char* dev)
{
    int flags;
    return getFlags(flags, dev) && setFlags(flags & ~IFF_UP, dev);
}

bool IFace::setArpIgnore(const char* conf)
{
    char path[64];
    int n = std::snprintf(path, sizeof path, "/proc/sys/net/ipv4/conf/%s/arp_ignore", conf ? conf : "");
    if (n < 0 || n >= int(sizeof path))
        return false;
    FILE* f = std::fopen(path, "we");
    if (!f)
        return false;
    bool ok = std::fputc('1', f) == '1';
    if (std::fclose(f) != 0)
        ok = false;
    return ok;
}

bool IFace::bringUp(const char* dev)
{
    // Only the device that owns an address answers ARP for it: the VLAN
    // devices share the wire with the interface.
    setArpIgnore("all");
    setArpIgnore("default");
    return setFlags(IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST, dev);
}

bool IFace::setMetric(int metric, const char* dev)
{
    if (fd < 0)
        return false;
    ifreq ifr{};
    setName(ifr, device(dev));
    ifr.ifr_metric = metric;
    lock();
    int r = ioctl(fd, SIOCSIFMETRIC, &ifr);
    unlock();
    return r == 0;
}

bool IFace::getAddress(IpAddr& out, int vlanId)
{
    ifreq ifr{};
    char dev[IFNAMSIZ];
    vlanDevice(dev, name, vlanId);
    if (out.isV6())
        return getIpv6Address(out, dev);
    setName(ifr, dev);
    lock();
    int r = ioctl(fd, SIOCGIFADDR, &ifr);
    unlock();
    if (r < 0)
        return false;
    out.copyFrom(&ifr.ifr_addr);
    return out.isSet();
}

bool IFace::setAddress(const IpAddr& addr, const char* dev)
{
    ifreq ifr{};
    setName(ifr, device(dev));
    IpAddr old;
    if (ioctl(fd, SIOCGIFADDR, &ifr) == 0) {
        old.copyFrom(&ifr.ifr_addr);
        if (old == addr)
            return true;
    }
    lock();
    toSockaddrIn(&ifr.ifr_addr, addr.ipv4());
    bool ok = ioctl(fd, SIOCSIFADDR, &ifr) == 0;
    if (!ok)
        LOGF_ERROR("addr", kLogStderr, "ioctl(SIOCSIFADDR): %s", std::strerror(errno));
    // An address taken away (the orderly end sets 0.0.0.0) reads back as
    // none: only a set one that cannot be read back is a failure.
    else if (ioctl(fd, SIOCGIFADDR, &ifr) < 0 && (addr.isSet() || errno != EADDRNOTAVAIL))
        LOGF_ERROR("addr", kLogStderr, "ioctl(SIOCGIFADDR): %s", std::strerror(errno));
    unlock();
    // Posting may wait on a full task pipe and the LED takes the parameter
    // and GPIO locks: neither happens under the interface mutex, so other
    // tasks' interface requests do not wait for them.
    // The first address an interface receives is not a change.
    if (ok && old.isSet()) {
        PipeMsg msg{0, PM_ADDRCHG, 0, 0};
        Task::postAll(&msg);
    }
    refreshNetworkLed();
    return ok;
}

bool IFace::setPrefixLength(int prefix, const char* dev)
{
    if (prefix < 0 || prefix > 31)
        return false;
    ifreq ifr{};
    setName(ifr, device(dev));
    const uint32_t mask = prefix ? ~0u << (32 - prefix) : 0;
    toSockaddrIn(&ifr.ifr_netmask, htonl(mask));
    lock();
    int r = ioctl(fd, SIOCSIFNETMASK, &ifr);
    unlock();
    if (r < 0) {
        LOGF_ERROR("addr", kLogStderr, "ioctl(SIOCSIFNETMASK): %s", std::strerror(errno));
        return false;
    }
    return true;
}

bool IFace::getHwAddr(HwAddr& out)
{
    ifreq ifr{};
    setName(ifr, name);
    lock();
    int r = ioctl(fd, SIOCGIFHWADDR, &ifr);
    unlock();
    if (r < 0)
        return false;
    out = HwAddr(reinterpret_cast<const uint8_t*>(ifr.ifr_hwaddr.sa_data));
    return true;
}

bool IFace::addDefaultRoute(const IpAddr& dst, const IpAddr& gateway, const IpAddr& mask,
                            const char* dev)
{
    char devName[IFNAMSIZ];
    std::snprintf(devName, sizeof devName, "%s", device(dev));
    rtentry rt{};
    fillRoute(rt, dst.ipv4(), gateway.ipv4(), mask.ipv4(), devName);
    lock();
    int r = ioctl(fd, SIOCADDRT, &rt);
    unlock();
    return r == 0;
}

bool IFace::delDefaultRoute(const IpAddr& gateway)
{
    char devName[IFNAMSIZ];
    std::snprintf(devName, sizeof devName, "%s", name);
    rtentry rt{};
    fillRoute(rt, 0, gateway.ipv4(), 0, devName);
    lock();
    int r = ioctl(fd, SIOCDELRT, &rt);
    unlock();
    return r == 0;
}

bool IFace::addMulticast(const IpAddr& group, int vlanId)
{
    if (group.isV6())
        return false;
    ifreq ifr{};
    char dev[IFNAMSIZ];
    vlanDevice(dev, name, vlanId);
    setName(ifr, dev);
    ifr.ifr_hwaddr.sa_family = AF_UNSPEC;
    HwAddr::fromMulticast(group).copyTo(reinterpret_cast<uint8_t*>(ifr.ifr_hwaddr.sa_data));
    if (ioctl(fd, SIOCADDMULTI, &ifr) < 0) {
        LOGF_ERROR("addr", kLogStderr, "ioctl(SIOCADDMULTI): %s", std::strerror(errno));
        return false;
    }
    return true;
}

bool IFace::addVlan(int vlanId)
{
    if (vlanId > 4096)
        return false;
    lock();
    bool ok = vlanOps().add(name, vlanId);
    unlock();
    return ok;
}

bool IFace::removeVlan(const char* dev)
{
    if (!dev)
        return false;
    lock();
    bool ok = vlanOps().remove(dev);
    unlock();
    return ok;
}

std::string IFace::aliasName(int vlanId, int aliasNo) const
{
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%s", name ? name : "");
    if (unsigned(vlanId) <= 4096u && n < int(sizeof buf))
        n += std::snprintf(buf + n, sizeof buf - size_t(n), ".%d", vlanId);
    if (unsigned(aliasNo) < 100u && n < int(sizeof buf))
        std::snprintf(buf + n, sizeof buf - size_t(n), ":%d", aliasNo);
    return std::string(buf).substr(0, IFNAMSIZ - 1);
}

int IFace::aliasCount()
{
    const uint32_t ports = product_params.usb_ports_phy;
    return int(ports < 20 ? ports : 20) + 1;
}
