// Socket creation, options, binding and accepting of a Connection.
#include "applog.h"
#include "connection.h"
#include "fileutil.h"
#include "iface.h"
#include "mgmt_vlan.h"
#include "param_access.h"
#include "task.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

Connection::Connection(Task* o, IFace* i, int v) : vlanId(v), iface(i), local(false), peer(false), owner(o) {}

Connection::~Connection()
{
    close();
}

bool Connection::socket(int fam, int typ, int protocol)
{
    close();
    fd = ::socket(fam, typ | SOCK_CLOEXEC, protocol);
    if (fd < 0 && fam == AF_INET6) {
        fam = AF_INET;
        fd = ::socket(fam, typ | SOCK_CLOEXEC, protocol);
    }
    if (fd < 0)
        return false;
    family = fam;
    type = typ;
    flags = 0;
    return true;
}

bool Connection::close()
{
    bool ok = true;
    if (fd >= 0)
        ok = ::close(fd) == 0;
    fd = -1;
    nonBlocking = false;
    state = Closed;
    return ok;
}

bool Connection::setNonBlocking()
{
    nonBlocking = ::setNonBlocking(fd, true);
    return nonBlocking;
}

bool Connection::setBlocking()
{
    nonBlocking = false;
    return ::setNonBlocking(fd, false);
}

bool Connection::reuseAddr()
{
    int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

namespace {
// The TCP options are set on listeners and fresh sockets only: a refused
// option is worth a line but not a refusal. A descriptor's number says
// nothing (a busy box passes 256 in ordinary use).
bool tcpOption(bool ok, int fd, const char* op, int line)
{
    if (!ok) {
        const int e = errno;
        LOGF_ERROR("net", kLogConsole, "%s %s %d fd:%d!! %s", "connection.cpp", op, line, fd,
                   std::strerror(e));
    }
    return ok;
}
}  // namespace

bool Connection::set_nagleon()
{
    int on = 1;
    return tcpOption(setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0, fd,
                     "set_nagleon", __LINE__);
}

bool Connection::set_maxseg(int size)
{
    return tcpOption(setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &size, sizeof size) == 0, fd,
                     "set_maxseg", __LINE__);
}

int Connection::get_maxseg()
{
    int v = 0;
    socklen_t len = sizeof v;
    const bool ok = getsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &v, &len) == 0;
    return tcpOption(ok, fd, "get_maxseg", __LINE__) ? v : -1;
}

bool Connection::noMulticastLoop()
{
    if (family == AF_INET6) {
        int off = 0;
        return setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &off, sizeof off) == 0;
    }
    unsigned char off = 0;
    return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof off) == 0;
}

bool Connection::setDontRoute()
{
    int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_DONTROUTE, &on, sizeof on) == 0;
}

bool Connection::setMulticastTtl(int ttl)
{
    unsigned char t = (unsigned char)ttl;
    return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &t, sizeof t) == 0;
}

void deviceName(const IFace* iface, int vlanId, char out[16])
{
    const char* name = iface ? iface->name : "NoIFace";
    char full[64];
    if (vlanId >= 0)
        std::snprintf(full, sizeof full, "%s.%d", name, vlanId);
    else
        std::snprintf(full, sizeof full, "%s", name);
    // A device name has at most 15 characters.
    std::memset(out, 0, 16);
    std::memcpy(out, full, std::min<size_t>(std::strlen(full), 15));
}

bool Connection::bindToDevice()
{
    if (fd < 1)
        return false;
    char dev[16];
    deviceName(iface, vlanId, dev);
    return setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, sizeof dev) == 0;
}

int force2face(int fd)
{
    if (fd < 1)
        return 0;
    int vlan = mgmtVlanId();
    char dev[16];
    deviceName(pif, vlan > 0 ? vlan : -1, dev);
    return setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, sizeof dev);
}

bool Connection::bind(int p, bool any, int vlanIndex)
{
    port = p;
    if (any)
        local.clear();
    if (family == AF_INET6) {
        if (any)
            std::memset(local.v6, 0, sizeof local.v6);
        local.v4 = 0;  // flow information
    } else {
        uint32_t word = 0;
        if (vlanIndex >= 1) {
            // A VLAN row whose address is IPv6 leaves the IPv4 socket on
            // all addresses.
            const IpAddr a = paramAddr(pk::ipvlan_addr_, vlanIndex);
            if (a.family == AF_INET)
                word = a.v4;
        } else if (!any && iface) {
            IpAddr cur(false);
            if (iface->getAddress(cur, vlanId))
                word = cur.v4;
        }
        local.v4 = word;
    }
    local.family = uint16_t(family);
    local.port = htons(uint16_t(p));
    reuseAddr();
    if (::bind(fd, local.sockAddr(), local.sockLen()) != 0)
        return false;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
        local.copyFrom(reinterpret_cast<sockaddr*>(&ss));
    return true;
}

bool Connection::listen(int backlog)
{
    if ((family != AF_INET && family != AF_INET6) || type != SOCK_STREAM)
        return false;
    if (::listen(fd, backlog) != 0)
        return false;
    state = Listening;
    return true;
}

bool Connection::acceptFrom(int listeningFd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    close();
    fd = accept4(listeningFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0)
        return false;
    if (len == 0 || ss.ss_family == 0) {
        len = sizeof ss;
        getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    }
    peer.copyFrom(reinterpret_cast<sockaddr*>(&ss));
    sockaddr_storage ls{};
    len = sizeof ls;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ls), &len) == 0)
        local.copyFrom(reinterpret_cast<sockaddr*>(&ls));
    family = peer.family;
    flags = 0;
    return true;
}

bool Connection::localAddr(IpAddr* out)
{
    if (!out)
        return false;
    if (local.isSet() && local.family == family) {
        *out = local;
        return true;
    }
    if (!iface)
        return false;
    IpAddr a(false);
    if (!iface->getAddress(a, vlanId))
        return false;
    *out = a;
    return true;
}

int Connection::writev(const iovec* iov, int count)
{
    return int(::writev(fd, iov, count));
}
