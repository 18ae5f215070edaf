// Ethernet packet sockets (DHCP client, address assignment by ping).
#include "connection.h"
#include "iface.h"
#include "iobuffer.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
constexpr int kFrameBuffer = 2048;

sockaddr_ll& linkAddr(IpAddr& a)
{
    return *reinterpret_cast<sockaddr_ll*>(&a);
}
}  // namespace

int Connection::ifIndex()
{
    if (!iface)
        return 0;
    int s = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (s < 0)
        return 0;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, iface->name, IFNAMSIZ - 1);
    int idx = ioctl(s, SIOCGIFINDEX, &ifr) == 0 ? ifr.ifr_ifindex : 0;
    ::close(s);
    return idx;
}

bool Connection::rawBind(int ifindex, const uint8_t mac[6])
{
    local.clear();
    sockaddr_ll& ll = linkAddr(local);
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(0x0800);
    ll.sll_ifindex = ifindex;
    ll.sll_halen = 6;
    std::memcpy(ll.sll_addr, mac, 6);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&ll), sizeof ll) == 0;
}

int Connection::rawSend(const char* data, int length, bool once)
{
    int sent = 0;
    while (sent < length) {
        ssize_t n = sendto(fd, data + sent, size_t(length - sent), 0,
                           reinterpret_cast<sockaddr*>(&linkAddr(local)), sizeof(sockaddr_ll));
        if (n > 0)
            sent += int(n);
        else if (n < 0 && errno != EINTR && errno != EAGAIN)
            return -4;
        if (once)
            break;
    }
    return sent;
}

int Connection::rawRead(ioBuffer& buf, int64_t ticks, int* pktType)
{
    if (pktType)
        *pktType = -1;
    if (!buf.reserve(kFrameBuffer))
        return -1;
    int flagsRecv = 0;
    if (ticks != 0) {
        int error = 0;
        if (!wait4read(ticks, &error, true))
            return 0;
    } else {
        flagsRecv = MSG_DONTWAIT;  // a look, never a block
    }
    sockaddr_ll from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(fd, buf.data, kFrameBuffer, flagsRecv, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (pktType && n >= 0)
        *pktType = from.sll_pkttype;
    if (n < 0)
        return (ticks == 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ? 0 : -1;
    buf.length = int(n);
    return int(n);
}
