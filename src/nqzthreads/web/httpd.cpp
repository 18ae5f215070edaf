// The HTTP listener task.
#include "applog.h"
#include "httpd.h"
#include "boot_confirm.h"
#include "head_wait.h"
#include "http_request.h"
#include "iface.h"
#include "moni.h"
#include "param_access.h"
#include "product.h"
#include "source_slots.h"
#include "tcp.h"
#include "ticks.h"

#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

const char* const TASK_HTTPD = "HTTPD";

bool requestHeadArrived(const unsigned char* b, size_t n, bool tls)
{
    if (tls)
        return n >= 5 && n >= 5 + size_t(b[3] << 8 | b[4]);
    // An empty line ends the head: LF LF or CR LF CR LF.
    for (size_t i = 1; i < n; ++i)
        if (b[i] == '\n' && (b[i - 1] == '\n' || (i >= 3 && b[i - 1] == '\r' && b[i - 2] == '\n')))
            return true;
    return false;
}

namespace {
constexpr int kConnectionStack = 0x10000;
// Clients beyond the connection cap wait in the kernel's queue: room for
// 50 browsers' connections at once.
constexpr int kHttpBacklog = 64;
constexpr int64_t kPauseFirst = 10;  // ticks without accepting after a resource failure
constexpr int64_t kPauseMax = 100;

bool lackOfResources(int e)
{
    return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

// What a parked connection sent so far, looked at without taking it: 1
// its request has arrived (requestHeadArrived) or the input buffer's
// worth; 0 not yet; -1 the client closed.
int requestArrived(int fd, bool tls, std::vector<char>& buffer)
{
    buffer.resize(kInputSize);
    ssize_t n;
    do
        n = recv(fd, buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n == 0)
        return -1;
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    if (size_t(n) == buffer.size())
        return 1;
    return requestHeadArrived(reinterpret_cast<const unsigned char*>(buffer.data()), size_t(n), tls)
        ? 1
        : 0;
}
}  // namespace

Httpd::Httpd(int http, int https, int ipp, IFace* face, PageLogicMaker maker)
    : Task(TASK_HTTPD), httpPort(http), httpsPort(https), ippPort(ipp), iface(face)
{
    if (httpPort < 0 && httpsPort < 0) {
        LOGF_ERROR("web", kLogStderr, "HTTPD stopps, no ports are specified?!: %s",
                   std::strerror(errno));
        return;
    }
    custom = maker ? maker() : nullptr;
}

Httpd::~Httpd()
{
    closeSockets();
    for (Parked& p : parked_) {
        p.conn->close();
        delete p.conn;
    }
    parked_.clear();
    // Connections use the page logic without a lock: it goes only once
    // they have ended (an end of all tasks ends them too). One that is
    // still there after the wait keeps it.
    for (int i = 0; i < 200 && HttpRequest::live.load() > 0; ++i)
        usleep(10000);
    if (HttpRequest::live.load() == 0)
        delete custom;
    else
        LOGF_WARNING("web", kLogConsole, "HTTPD: %d connections still live, page logic kept",
                     HttpRequest::live.load());
    custom = nullptr;
}

unsigned Httpd::msgHdlr(PipeMsg* msg)
{
    if (msg->flags & PM_RELOAD)
        rebuild = true;
    return msg->flags & ~(PM_HUP | PM_RELOAD);
}

std::string Httpd::listenKey(int slot, int kind) const
{
    const int ports[3] = {httpPort, httpsPort, ippPort};
    const int port = ports[kind];
    if (port <= 0 || !iface)
        return std::string();
    const bool vlans = paramOn(pk::ipvlan_mgmt);
    if (slot == 0) {
        if (vlans && !paramOn(pk::ipvlan_mgmt_untag))
            return std::string();
    } else {
        const long only = paramInt(pk::ipvlan_mgmt_idx, 0);
        if (!vlans || (only != 0 && only != slot))
            return std::string();
    }
    int vlanId = -1;
    std::string row;
    if (slot > 0) {
        vlanId = int(paramInt(pk::ipvlan_id_, slot, -1));
        row = std::string(paramOn(pk::ipvlan_on_, slot) ? "on " : "off ") + std::to_string(vlanId) +
            " " + paramText(pk::ipvlan_addr_, slot);
    }
    // The device by name and index: a device made again under its name is
    // another one, and a socket bound to the old one hears nothing.
    char dev[16];
    deviceName(iface, vlanId, dev);
    char text[96];
    std::snprintf(text, sizeof text, "%d %s#%u v6=%d mss=%ld ", port, dev, if_nametoindex(dev),
                  paramOn(pk::ipv6) ? 1 : 0, paramInt(pk::tcp_maxseg, 0));
    return text + row;
}

int Httpd::openSockets()
{
    ifaceCount = paramOn(pk::ipvlan_mgmt) ? kHttpSlots : 1;
    std::string want[kHttpSlots][3];
    bool changed = openings.load() == 0;
    // Changed and unwanted sockets go first: a port may move to another
    // kind in the same change.
    for (int i = 0; i < kHttpSlots; ++i)
        for (int k = 0; k < 3; ++k) {
            want[i][k] = listenKey(i, k);
            TcpConnection*& c = sockets[i][k];
            if (c && want[i][k] == keys_[i][k])
                continue;
            if (c) {
                c->close();
                delete c;
                c = nullptr;
                changed = true;
            }
            keys_[i][k].clear();
        }
    // Slot order as ever: the IP-VLAN rows, then the interface itself.
    for (int n = 1; n <= kHttpSlots; ++n) {
        const int i = n % kHttpSlots;
        for (int k = 0; k < 3; ++k) {
            if (sockets[i][k] || want[i][k].empty())
                continue;
            const int ports[3] = {httpPort, httpsPort, ippPort};
            sockets[i][k] = Task::listenTcp(this, ports[k], iface, i, kHttpBacklog);
            if (sockets[i][k]) {
                keys_[i][k] = want[i][k];
                changed = true;
            }
        }
    }
    if (changed)
        ++openings;
    return 1;
}

int Httpd::closeSockets()
{
    for (int i = 0; i < kHttpSlots; ++i)
        for (int k = 0; k < 3; ++k) {
            TcpConnection*& c = sockets[i][k];
            if (c) {
                c->close();
                delete c;
                c = nullptr;
            }
            keys_[i][k].clear();
        }
    return 1;
}

void Httpd::run()
{
    openSockets();
    if (paramOn(pk::ipvlan_mgmt) && int(product_params.usb_ports_phy) + 1 >= ifaceCount)
        finish();
    rebuild = false;
    for (;;) {
        // Readiness in slot order: the message pipe first, then every
        // socket of slot 0 (HTTP, HTTPS, IPP), slot 1, ...
        pollfd pfd[2 + kHttpSlots * 3];
        TcpConnection* owners[2 + kHttpSlots * 3] = {};
        int kinds[2 + kHttpSlots * 3] = {};
        int n = 0;
        pfd[n++] = {pipeFd(), POLLIN, 0};
        // A connection task's end is said on the flag, taken before live
        // is read, so that no end that frees a slot for a parked
        // connection is missed.
        const int ended = HttpRequest::endedFd();
        if (ended >= 0) {
            uint64_t count;
            if (::read(ended, &count, sizeof count) > 0)
                evictHold_ = 0;  // a connection ended: look again
        }
        const bool unready = lookAtParked();
        startParked();
        const int64_t now = getTicks();
        const int64_t lookAgain = makeRoomForReady(now);
        const bool atCap = HttpRequest::live.load() >= kMaxHttpConnections;
        const bool waiting = atCap || !parked_.empty();
        if (!waiting && !refusingSource_)
            shedding_ = false;  // the episode is over
        if (waiting && ended >= 0)
            pfd[n++] = {ended, POLLIN, 0};
        const bool paused = pausedUntil_ > now;
        // New clients are taken while the waiting room has space, or a
        // connection in it without a request that can make space.
        const bool room = int(parked_.size()) < kHttpParked || unready;
        if (!paused && room)
            for (int i = 0; i < ifaceCount && i < kHttpSlots; ++i)
                for (int k = 0; k < 3; ++k)
                    if (sockets[i][k] && sockets[i][k]->fd > 0) {
                        owners[n] = sockets[i][k];
                        kinds[n] = k;
                        pfd[n++] = {sockets[i][k]->fd, POLLIN, 0};
                    }
        int timeout = paused ? int((pausedUntil_ - now) * 10) : -1;
        if (waiting && ended < 0 && (timeout < 0 || timeout > 100))
            timeout = 100;
        // A parked request may arrive in pieces: looked at again soon.
        if (unready && (timeout < 0 || timeout > 50))
            timeout = 50;
        if (lookAgain > 0) {
            const int until = int(std::max<int64_t>(lookAgain - now, 1) * 10);
            if (timeout < 0 || timeout > until)
                timeout = until;
        }
        int rc = poll(pfd, nfds_t(n), timeout);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            rebuild = true;
        }
        if (rc > 0 && (pfd[0].revents & (POLLIN | POLLHUP | POLLERR)))
            receive();
        if (rebuild) {
            rebuild = false;
            ++reloads;
            // The web ports may have changed with the configuration; only
            // the sockets whose description changed are opened again.
            if (_httpp != -1 || _httpsp != -1 || _ippp != -1) {
                httpPort = _httpp;
                httpsPort = _httpsp;
                ippPort = _ippp;
            }
            openSockets();
            continue;
        }
        if (rc <= 0)
            continue;
        for (int j = 1; j < n; ++j)
            if (owners[j] && (pfd[j].revents & (POLLIN | POLLHUP | POLLERR)))
                accept(owners[j], kinds[j]);
    }
}

void Httpd::accept(TcpConnection* listener, int kind)
{
    // A ready listener says that the running software works.
    confirmBoot();
    TcpConnection* c = new (std::nothrow) TcpConnection(this, listener->iface, listener->vlanId);
    if (!c)
        return;
    c->port = listener->port;
    c->type = listener->type;
    if (!c->acceptFrom(listener->fd)) {
        const int e = errno;
        delete c;
        if (lackOfResources(e)) {
            // The listener stays readable: stop looking at it for a while
            // instead of spinning.
            if (pauseTicks_ == 0) {
                LOGF_ERROR("web", kLogConsole, "HTTPD: accept failed: %s", std::strerror(e));
                if (moniEnabled(MONI_ERR))
                    LOGF_ERROR("web", kLogMoni | MONI_ERR, "HTTPD: accept failed: %s",
                               std::strerror(e));
            }
            pauseTicks_ = pauseTicks_ ? std::min(pauseTicks_ * 2, kPauseMax) : kPauseFirst;
            pausedUntil_ = getTicks() + pauseTicks_;
        }
        return;
    }
    pauseTicks_ = 0;
    c->state = Connection::Connected;
    // The head and the body go out in separate writes: without this the
    // body waits for the peer's delayed acknowledgement of the head.
    c->set_nagleon();
    admitConnection(c, kind);
}

void Httpd::admitConnection(TcpConnection* c, int kind)
{
    // Connections of an address that waits already queue behind the
    // waiting ones, in arrival order.
    bool queued = false;
    for (const Parked& p : parked_)
        if (p.conn->peer == c->peer) {
            queued = true;
            break;
        }
    if (!queued && HttpRequest::live.load() < kMaxHttpConnections && takeSourceSlot(c->peer)) {
        startConnection(c, kind);
        return;
    }
    if (int(parked_.size()) >= kHttpParked) {
        // The room is full: the connection in it that has waited longest
        // without a request goes.
        for (auto it = parked_.begin(); it != parked_.end(); ++it)
            if (!it->ready) {
                noteShedding(it->conn->peer, -1);
                ++evicted;
                it->conn->close();
                delete it->conn;
                parked_.erase(it);
                break;
            }
    }
    if (int(parked_.size()) < kHttpParked) {
        parked_.push_back({c, kind, false});
        parkedNow = int(parked_.size());
        refusingSource_ = false;
        return;
    }
    // Every waiting connection has its request: this client goes, one log
    // line per run of such refusals.
    ++refusedSource;
    if (!refusingSource_) {
        refusingSource_ = true;
        LOGF_WARNING("web", kLogConsole, "HTTPD: %s holds %d connections, %d wait: client refused",
                     c->peer.text(), sourceSlotsHeld(c->peer), int(parked_.size()));
        if (moniEnabled(MONI_ERR))
            LOGF_ERROR("web", kLogMoni | MONI_ERR,
                       "HTTPD: too many connections from %s, client refused", c->peer.text());
    }
    c->close();
    delete c;
}

bool Httpd::lookAtParked()
{
    bool unready = false;
    for (auto it = parked_.begin(); it != parked_.end();) {
        if (!it->ready) {
            const int got = requestArrived(it->conn->fd, it->kind == 1, peekBuffer_);
            if (got < 0) {
                // Its client gave up waiting.
                it->conn->close();
                delete it->conn;
                it = parked_.erase(it);
                continue;
            }
            it->ready = got > 0;
            unready = unready || !it->ready;
        }
        ++it;
    }
    parkedNow = int(parked_.size());
    return unready;
}

void Httpd::startParked()
{
    // Those with their request first, then the rest; within each, an
    // address's connections in arrival order.
    for (const bool readyOnly : {true, false}) {
        for (auto it = parked_.begin();
             it != parked_.end() && HttpRequest::live.load() < kMaxHttpConnections;) {
            bool earlier = false;  // an earlier one of this address still waits
            for (auto e = parked_.begin(); e != it; ++e)
                if (e->conn->peer == it->conn->peer && (e->ready || !readyOnly)) {
                    earlier = true;
                    break;
                }
            if ((readyOnly && !it->ready) || earlier || !takeSourceSlot(it->conn->peer)) {
                ++it;
                continue;
            }
            const Parked p = *it;
            it = parked_.erase(it);
            startConnection(p.conn, p.kind);
        }
    }
    parkedNow = int(parked_.size());
}

int64_t Httpd::makeRoomForReady(int64_t now)
{
    if (now < evictHold_)
        return evictHold_;
    // The first parked connection with its request decides: a slot of its
    // own address when that holds its share, else any slot.
    const Parked* first = nullptr;
    for (const Parked& p : parked_)
        if (p.ready) {
            first = &p;
            break;
        }
    if (!first)
        return 0;
    const bool ownShare = sourceSlotsHeld(first->conn->peer) >= kPerSourceConnections;
    const bool atCap = HttpRequest::live.load() >= kMaxHttpConnections;
    if (!ownShare && !atCap)
        return 0;  // it starts as soon as the slot table lets it
    const IpAddr* only = ownShare ? &first->conn->peer : nullptr;
    IpAddr peer;
    int64_t waited = 0;
    if (!headWaitEvict(now, kHeadGraceTicks, only, &peer, &waited)) {
        const int64_t since = headWaitOldest(only);
        return since < 0 ? 0 : since + kHeadGraceTicks;
    }
    ++evicted;
    noteShedding(peer, waited);
    // Its task ends soon and says so; until then no second one goes.
    evictHold_ = now + 50;
    return evictHold_;
}

void Httpd::noteShedding(const IpAddr& peer, int64_t waitedTicks)
{
    if (shedding_)
        return;
    shedding_ = true;
    char waited[32] = "";
    if (waitedTicks >= 0)
        std::snprintf(waited, sizeof waited, " after %d s", int(waitedTicks / 100));
    LOGF_WARNING("web", kLogConsole,
                 "HTTPD: all %d connections taken: connections without a request are closed for "
                 "waiting clients (first %s%s)",
                 kMaxHttpConnections, peer.text(), waited);
    if (moniEnabled(MONI_ERR))
        LOGF_ERROR("web", kLogMoni | MONI_ERR,
                   "HTTPD: all %d connections taken: connections without a request are closed "
                   "for waiting clients (first %s%s)",
                   kMaxHttpConnections, peer.text(), waited);
}

void Httpd::startConnection(TcpConnection* c, int kind)
{
    // c holds a slot of its address: the request gives it back at its close.
    HttpRequest* r = new (std::nothrow) HttpRequest(c, kind == 1, custom);
    if (r)
        r->sourceSlot = true;
    if (!r || !r->usable() || !r->inTable() || r->start(kConnectionStack) < 0) {
        // A task that never ran is its creator's to delete; it closes the
        // connection. One log line per run of refusals.
        if (r) {
            delete r;
        } else {
            giveSourceSlot(c->peer);
            c->close();
            delete c;
        }
        ++refusedNoTask;
        if (!refusing_) {
            refusing_ = true;
            LOGF_ERROR("web", kLogConsole, "%s:%d memerr", "httpd", __LINE__);
            if (moniEnabled(MONI_ERR))
                LOGF_ERROR("web", kLogMoni | MONI_ERR,
                           "HTTPD: no task for a connection, client refused");
        }
        return;
    }
    refusing_ = false;
    ++accepted;
}
