// Listening sockets per interface and per IP-VLAN row.
#include "tcp.h"
#include "param_access.h"
#include "task.h"

#include <sys/socket.h>

namespace {
constexpr int kBacklog = 8;

// The family and VLAN id of a listener, or false when it may not exist.
bool listenerKind(int vlanIndex, int* family, int* vlanId)
{
    *vlanId = -1;
    if (vlanIndex < 1) {
        *family = paramOn("ipv6") ? AF_INET6 : AF_INET;
    } else {
        if (!paramOn("ipvlan_on_", vlanIndex) || !paramExists("ipvlan_id_", vlanIndex) ||
            !paramExists("ipvlan_addr_", vlanIndex))
            return false;
        *vlanId = int(paramInt("ipvlan_id_", vlanIndex, -1));
        if (*vlanId < 0)
            return false;
        IpAddr a(paramText("ipvlan_addr_", vlanIndex).c_str());
        *family = a.isV6() ? AF_INET6 : AF_INET;
    }
    return *family == AF_INET || paramOn("ipv6");
}
}  // namespace

TcpConnection* Task::listenTcp(Task* owner, int port, IFace* iface, int vlanIndex)
{
    if (!iface || port <= 0)
        return nullptr;
    int family, vlanId;
    if (!listenerKind(vlanIndex, &family, &vlanId))
        return nullptr;
    TcpConnection* c = new TcpConnection(owner, iface, vlanId);
    const long maxseg = paramInt("tcp_maxseg", 0, 0);
    bool ok = c->socket(family, SOCK_STREAM) && c->reuseAddr() && c->bindToDevice() &&
              c->bind(port, true, vlanIndex) && c->setNonBlocking() &&
              (maxseg <= 0 || c->set_maxseg(int(maxseg))) && c->listen(kBacklog);
    if (!ok) {
        delete c;
        return nullptr;
    }
    return c;
}
