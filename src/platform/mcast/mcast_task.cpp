// Sockets of the multicast responders and the receive over all of them.
#include "mcast_task.h"
#include "ticks.h"
#include "connection.h"
#include "iface.h"
#include "iobuffer.h"
#include "param_access.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>

namespace {
// Global (0) and site (0x40) addresses make IPv6 worth announcing.
bool usableScope(uint32_t scope)
{
    return scope == 0 || scope == 0x40;
}
}  // namespace

MCastTask::MCastTask(const char* name, int p, const IpAddr* v6, const IpAddr* v4, const IpAddr* g3,
                     const IpAddr* g4)
    : Task(name), port(p), v6Group(true), v4Group(false), group3(false), group4(false)
{
    if (v6)
        v6Group = *v6;
    if (v4)
        v4Group = *v4;
    if (g3)
        group3 = *g3;
    if (g4)
        group4 = *g4;
}

MCastTask::~MCastTask()
{
    closeSockets();
    pthread_mutex_destroy(&socketMutex_);
}

void MCastTask::closeSockets()
{
    for (auto& row : sockets)
        for (Connection*& c : row) {
            if (c) {
                c->reset();
                delete c;
            }
            c = nullptr;
        }
}

namespace {
// Linux hands a socket bound to all addresses a copy of every group's
// datagrams on its port; the unicast socket must not read (and answer) the
// group sockets' traffic a second time.
bool ownGroupsOnly(Connection* c)
{
    int off = 0;
    if (c->family == AF_INET6)
        return true;
    return setsockopt(c->fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) == 0;
}
}  // namespace

bool MCastTask::openUnicast(Connection* c, int family, bool bindAny)
{
    return c && c->socket(family, SOCK_DGRAM) && c->setNonBlocking() && c->noMulticastLoop() &&
           ownGroupsOnly(c) && c->bindOrJoin(port, false, false, bindAny) && c->bindToDevice();
}

bool MCastTask::openSockets(IFace* iface, bool bindAny)
{
    interfaceCount = kRows;
    if (iface && paramOn(pk::ipv6) && paramOn(pk::ipv6_auto)) {
        IpAddr a(true);
        ipv6Usable = iface->getIpv6Address(a) && usableScope(a.scopeId);
    }
    const IpAddr* groups[kSlots] = {nullptr, &v4Group, &group3, &group4, &v6Group};
    const bool ipv6 = paramOn(pk::ipv6);
    const bool rowZero = !(paramOn(pk::ipvlan_mgmt) && !paramOn(pk::ipvlan_mgmt_untag));

    for (int r = 0; r < kRows; ++r) {
        int vlanId = -1;
        bool vlanOn = true;
        IpAddr vlanAddr;
        if (r >= 1) {
            if (!paramExists(pk::ipvlan_on_, r) || !paramExists(pk::ipvlan_id_, r) ||
                !paramExists(pk::ipvlan_pfxlen_, r) || !paramExists(pk::ipvlan_addr_, r))
                break;
            if (paramInt(pk::ipvlan_pfxlen_, r, -1) < 0)
                continue;
            vlanOn = paramOn(pk::ipvlan_on_, r);
            vlanId = int(paramInt(pk::ipvlan_id_, r, -1));
            vlanAddr = paramAddr(pk::ipvlan_addr_, r);
        }
        for (int s = 0; s < kSlots; ++s) {
            Connection*& slot = sockets[r][s];
            if (slot) {
                slot->reset();
                delete slot;
                slot = nullptr;
            }
            if ((s == 2 && !group3.isSet()) || (s == 4 && !ipv6))
                continue;
            if (r == 0 && !rowZero)
                continue;
            if (r >= 1) {
                if (!vlanOn || !vlanAddr.isSet() || vlanId < 0)
                    continue;
                if (vlanAddr.isV6() != (s == 4))
                    continue;
            }
            Connection* c = new Connection(this, iface, vlanId);
            if (s == 0) {
                slot = c;
                if (!openUnicast(c, AF_INET, bindAny)) {
                    closeSockets();
                    return false;
                }
                continue;
            }
            const IpAddr& g = *groups[s];
            if (!g.isSet()) {
                delete c;
                continue;
            }
            slot = c;
            bool ok = c->socket(g.family, SOCK_DGRAM) && c->setNonBlocking() && c->noMulticastLoop() &&
                      c->joinGroup(port, g, false) && c->bindToDevice();
            if (ok && !g.isV6() && iface)
                iface->addMulticast(g, vlanId);
            if (ok)
                continue;
            if (s == 4) {
                c->reset();
                delete c;
                slot = nullptr;
                continue;
            }
            closeSockets();
            return false;
        }
    }
    return true;
}

void MCastTask::rebuild()
{
    // A reload that arrives during the rebuild (the group joins wait for
    // addresses and keep serving messages) is kept and done once more
    // afterwards. The new unicast sockets serve an address change kept
    // meanwhile as well.
    do {
        kept_ &= ~unsigned(PM_RELOAD | PM_ADDRCHG);
        IFace* iface = sockets[0][0] && sockets[0][0]->iface ? sockets[0][0]->iface : pif;
        closeSockets();
        openSockets(iface, true);
        reopened = 1;
    } while (kept_ & PM_RELOAD);
}

void MCastTask::rebindUnicast()
{
    for (auto& row : sockets) {
        Connection* c = row[0];
        if (!c)
            continue;
        c->reset();
        openUnicast(c, AF_INET, true);
    }
}

unsigned MCastTask::msgHdlr(PipeMsg* msg)
{
    const unsigned mine = msg->flags & unsigned(PM_RELOAD | PM_ADDRCHG);
    // Whatever this handling waits for is no longer between datagrams.
    const bool now = betweenDatagrams_;
    betweenDatagrams_ = false;
    // The broadcast reload message is the reload watcher's: the sockets
    // are rebuilt on the record's PM_RELOAD.
    const unsigned rest = msg->flags & ~unsigned(PM_HUP);
    if (!mine)
        return rest;
    // Handled inside another wait, the caller of that wait may be reading
    // or answering through one of the sockets: they stay until the next
    // receive().
    if (!now || pthread_mutex_trylock(&socketMutex_) != 0) {
        kept_ |= mine;
        return rest & ~mine;
    }
    if (mine & PM_RELOAD) {
        rebuild();
    } else {
        kept_ &= ~unsigned(PM_ADDRCHG);
        rebindUnicast();
        if (kept_ & PM_RELOAD)
            rebuild();
    }
    pthread_mutex_unlock(&socketMutex_);
    return rest & ~mine;
}

int MCastTask::receive(ioBuffer& buf, int64_t ticks, Connection*& from, Connection*& replyVia)
{
    from = replyVia = nullptr;
    buf.release();
    const int64_t deadline = ticks > 0 ? monotonicMs() + ticks * 10 : 0;
    // poll takes descriptors of any number.
    pollfd pfd[1 + kRows * kSlots];
    int where[1 + kRows * kSlots];
    for (;;) {
        // Reloads and address changes kept from other waits: nothing
        // holds a socket now. They go through msgHdlr, so that the
        // responder sees the rebuild as for a message handled here.
        if (kept_) {
            PipeMsg kept = {id(), kept_, 0, 0};
            kept_ = 0;
            betweenDatagrams_ = true;
            msgHdlr(&kept);
            betweenDatagrams_ = false;
        }
        int n = 0;
        pfd[n] = {pipeRd_, POLLIN, 0};
        where[n++] = -1;
        for (int r = 0; r < kRows; ++r)
            for (int s = 0; s < kSlots; ++s)
                if (sockets[r][s] && sockets[r][s]->fd > 0) {
                    pfd[n] = {sockets[r][s]->fd, POLLIN, 0};
                    where[n++] = r * kSlots + s;
                }
        int timeout = -1;
        if (ticks > 0)
            timeout = int(std::max<int64_t>(0, std::min<int64_t>(deadline - monotonicMs(), 1 << 30)));
        int rc = poll(pfd, nfds_t(n), timeout);
        if (rc <= 0)
            return -1;
        if (pfd[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            betweenDatagrams_ = true;
            Task::receive();
            betweenDatagrams_ = false;
            continue;
        }
        Connection* chosen = nullptr;
        int chosenRow = -1, chosenSlot = -1;
        for (int i = 1; i < n; ++i) {
            if (!(pfd[i].revents & (POLLIN | POLLERR)))
                continue;
            int r = where[i] / kSlots, s = where[i] % kSlots;
            // The first ready unicast socket, unless a group socket is
            // ready: then the last ready group socket.
            if (s == 0 ? chosen == nullptr : true) {
                chosen = sockets[r][s];
                chosenRow = r;
                chosenSlot = s;
            }
        }
        if (!chosen)
            continue;
        from = chosen;
        replyVia = (chosenSlot >= 1 && chosenSlot <= 3) ? sockets[chosenRow][0] : chosen;
        // A message that comes in this read's own wait is kept (msgHdlr).
        return chosen->recvDatagram(buf, 0);
    }
}
