// Listening sockets per interface and per IP-VLAN row.
#include "applog.h"
#include "tcp.h"
#include "moni.h"
#include "param_access.h"
#include "task.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
// Successive pauses double and are capped: 100, 200, 400, 800, 1000, 1000 ms.
constexpr int kBackoffFirstMs = 100;
constexpr int kBackoffMaxMs = 1000;

// The family and VLAN id of a listener, or false when it may not exist.
bool listenerKind(int vlanIndex, int* family, int* vlanId)
{
    *vlanId = -1;
    // An index below 1 means the interface itself; its family follows the ipv6 parameter.
    if (vlanIndex < 1) {
        *family = paramOn(pk::ipv6) ? AF_INET6 : AF_INET;
    } else {
        // A VLAN row must be switched on and have both an id and an address.
        if (!paramOn(pk::ipvlan_on_, vlanIndex) || !paramExists(pk::ipvlan_id_, vlanIndex) ||
            !paramExists(pk::ipvlan_addr_, vlanIndex))
            return false;
        *vlanId = int(paramInt(pk::ipvlan_id_, vlanIndex, -1));
        if (*vlanId < 0)
            return false;
        const IpAddr a = paramAddr(pk::ipvlan_addr_, vlanIndex);
        *family = a.isV6() ? AF_INET6 : AF_INET;
    }
    // IPv4 is always allowed, and IPv6 only while the ipv6 parameter is on.
    return *family == AF_INET || paramOn(pk::ipv6);
}
}  // namespace

TcpConnection* Task::listenTcp(Task* owner, int port, IFace* iface, int vlanIndex, int backlog)
{
    if (!iface || port <= 0)
        return nullptr;
    int family, vlanId;
    if (!listenerKind(vlanIndex, &family, &vlanId))
        return nullptr;
    // vlanId is -1 for the interface itself.
    TcpConnection* c = new TcpConnection(owner, iface, vlanId);
    const long maxseg = paramInt(pk::tcp_maxseg, 0);
    // The chain stops at the first failing step. The delete below then closes the socket through
    // the destructor.
    bool ok = c->socket(family, SOCK_STREAM) && c->reuseAddr() && c->bindToDevice() &&
              c->bind(port, true, vlanIndex) && c->setNonBlocking() &&
              (maxseg <= 0 || c->set_maxseg(int(maxseg))) && c->listen(backlog);
    if (!ok) {
        delete c;
        return nullptr;
    }
    return c;
}

bool TcpConnection::acceptBackoff(EpollRecord* rec, int err)
{
    // Only resource exhaustion pauses the listener; for any other error the caller gets false.
    if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM)
        return false;
    // A zero means the listener is not paused, so only the first failure of a run is logged.
    if (backoffMs == 0) {
        LOGF_ERROR("tcp", kLogConsole, "listener on port %d: accept failed (%s), pausing", port,
                   std::strerror(err));
        if (moniEnabled(MONI_ERR))
            LOGF_ERROR("tcp", kLogMoni | MONI_ERR,
                       "Listener on port %d: accept failed (%s), connections wait", port,
                       std::strerror(err));
        backoffMs = kBackoffFirstMs;
    } else {
        backoffMs = std::min(backoffMs * 2, kBackoffMaxMs);
    }
    if (owner && rec)
        owner->epollPause(rec, EPOLLIN, backoffMs);
    return true;
}

void TcpConnection::acceptResumed()
{
    // After this reset, the next failure logs again and starts over at 100 ms.
    backoffMs = 0;
}
