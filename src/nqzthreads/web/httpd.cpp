// The HTTP listener task.
#include "applog.h"
#include "httpd.h"
#include "boot_confirm.h"
#include "http_request.h"
#include "iface.h"
#include "moni.h"
#include "param_access.h"
#include "product.h"
#include "tcp.h"
#include "ticks.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

const char* const TASK_HTTPD = "HTTPD";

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
    if (msg->flags & PM_HUP)
        rebuild = true;
    return msg->flags & ~PM_HUP;
}

int Httpd::openSockets()
{
    ifaceCount = 1;
    const bool vlans = paramOn(pk::ipvlan_mgmt);
    const bool untagged = !vlans || paramOn(pk::ipvlan_mgmt_untag);
    const int ports[3] = {httpPort, httpsPort, ippPort};
    if (vlans) {
        ifaceCount += kHttpSlots - 1;
        const long only = paramInt(pk::ipvlan_mgmt_idx, 0);
        for (int i = 1; i < kHttpSlots; ++i) {
            if (only != 0 && only != i)
                continue;
            for (int k = 0; k < 3; ++k)
                sockets[i][k] = Task::listenTcp(this, ports[k], iface, i, kHttpBacklog);
        }
    }
    if (untagged)
        for (int k = 0; k < 3; ++k)
            sockets[0][k] = Task::listenTcp(this, ports[k], iface, 0, kHttpBacklog);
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
        pollfd pfd[1 + kHttpSlots * 3];
        TcpConnection* owners[1 + kHttpSlots * 3] = {};
        int kinds[1 + kHttpSlots * 3] = {};
        int n = 0;
        pfd[n++] = {pipeFd(), POLLIN, 0};
        // At the cap the listeners are not watched: the kernel keeps the
        // clients waiting until a connection task ends and says so. The
        // flag is taken before live is read, so no end is missed.
        const int ended = HttpRequest::endedFd();
        if (ended >= 0) {
            uint64_t count;
            ssize_t got = ::read(ended, &count, sizeof count);
            (void)got;
        }
        const bool atCap = HttpRequest::live.load() >= kMaxHttpConnections;
        if (atCap && ended >= 0)
            pfd[n++] = {ended, POLLIN, 0};
        const int64_t now = getTicks();
        const bool paused = pausedUntil_ > now;
        if (!paused && !atCap)
            for (int i = 0; i < ifaceCount && i < kHttpSlots; ++i)
                for (int k = 0; k < 3; ++k)
                    if (sockets[i][k] && sockets[i][k]->fd > 0) {
                        owners[n] = sockets[i][k];
                        kinds[n] = k;
                        pfd[n++] = {sockets[i][k]->fd, POLLIN, 0};
                    }
        int timeout = paused ? int((pausedUntil_ - now) * 10) : -1;
        if (atCap && ended < 0)
            timeout = 10;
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
            // The web ports may have changed with the configuration.
            if (_httpp != -1 || _httpsp != -1 || _ippp != -1) {
                httpPort = _httpp;
                httpsPort = _httpsp;
                ippPort = _ippp;
            }
            closeSockets();
            openSockets();
            continue;
        }
        if (rc <= 0)
            continue;
        for (int j = 1; j < n; ++j)
            if (owners[j] && (pfd[j].revents & (POLLIN | POLLHUP | POLLERR)) &&
                HttpRequest::live.load() < kMaxHttpConnections)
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
    HttpRequest* r = new (std::nothrow) HttpRequest(c, kind == 1, custom);
    if (!r || !r->usable() || !r->inTable() || r->start(kConnectionStack) < 0) {
        // A task that never ran is its creator's to delete; it closes the
        // connection. One log line per run of refusals.
        if (r)
            delete r;
        else
            delete c;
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
