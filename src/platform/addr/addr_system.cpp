// Address operations that change the system: interface address and default
// route from an IpAddr, the link-local address and the gratuitous ARP.
#include "applog.h"
#include "hw_addr.h"
#include "iface.h"
#include "ip_addr.h"
#include "param_access.h"
#include <linux/if_ether.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include <cerrno>

namespace {
// Sets an address parameter when its value differs from addr.
void storeAddress(const ParamKey<PIp4Addr>& key, const IpAddr& addr)
{
    if (paramAddr(key) == addr)
        return;
    char text[1025];
    addr.toText(text);
    paramSet(key, text);
}
}  // namespace

bool IpAddr::assign(IFace* iface, const char* setBy, bool store)
{
    if (family != AF_INET || !iface)
        return false;
    if (store) {
        storeAddress(pk::ip_addr, *this);
        if (setBy)
            paramSet(pk::ip_setby, setBy);
    }
    const bool ok = iface->setAddress(*this);
    // Link-local keeps /24 on purpose, not the /16 of the whole block.
    const int prefix = isLinkLocal4() ? 24 : (int)paramInt(pk::ip_pfxlen, 24);
    return iface->setPrefixLength(prefix) && ok;
}

bool IpAddr::setDefaultRoute(IFace* iface, bool store)
{
    if (family != AF_INET || !iface)
        return false;
    if (store)
        storeAddress(pk::ip_router, *this);
    // Gateway 0 matches whatever default route the interface has now.
    if (isSet() && !isLinkLocal4())
        iface->delDefaultRoute(unsetV4);
    return iface->addDefaultRoute(unsetV4, *this, unsetV4);
}

void IpAddr::makeLinkLocal(IFace* iface)
{
    HwAddr mac;
    if (iface)
        iface->getHwAddr(mac);
    // The seed is the address just produced, so a conflict gives a new one.
    const uint32_t w = linkLocalAddress(mac, linkLocalSeed());
    setLinkLocalSeed(w);
    clear();
    family = AF_INET;
    v4 = htonl(w);
}

bool sendGratuitousArp(IFace* iface, const IpAddr* addr)
{
    if (!iface || !addr)
        return false;
    int fd = socket(AF_INET, SOCK_PACKET | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0) {
        LOGF_ERROR("addr", kLogStderr, "Raw Socket: %s", std::strerror(errno));
        return false;
    }
    sockaddr where{};
    std::strncpy(where.sa_data, iface->name, sizeof where.sa_data - 1);
    if (bind(fd, &where, sizeof where) < 0) {
        LOGF_ERROR("addr", kLogStderr, "bind: %s", std::strerror(errno));
        close(fd);
        return false;
    }
    HwAddr mac;
    iface->getHwAddr(mac);
    const uint32_t ip = addr->ipv4();
    uint8_t frame[42];
    std::memset(frame, 0xff, 6);
    mac.copyTo(frame + 6);
    const uint8_t head[10] = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x02};
    std::memcpy(frame + 12, head, sizeof head);
    mac.copyTo(frame + 22);
    std::memcpy(frame + 28, &ip, 4);
    std::memset(frame + 32, 0xff, 6);
    std::memcpy(frame + 38, &ip, 4);
    // A packet socket of this kind sends only to an explicitly named device.
    const ssize_t n = sendto(fd, frame, sizeof frame, 0, &where, sizeof where);
    close(fd);
    return n == (ssize_t)sizeof frame;
}
