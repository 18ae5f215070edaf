// Library: web.
//
// The HTTP listener: one task that owns the listening sockets of the HTTP,
// HTTPS and IPP ports on the active interface (slot 0) and, with IP-VLAN
// management, on the IP-VLAN interfaces 1..21, waits on them with poll and
// starts one HttpRequest task per accepted connection. A PM_HUP rebuilds
// every socket. The TLS handshake runs in the connection's task; at most
// kMaxHttpConnections connection tasks live at once: at that cap the
// listener stops accepting and further clients wait in the kernel's listen
// queue until a connection task ends.
//
// Only the listener's thread touches its socket table; the counters are
// atomics.
#pragma once
#include "page_logic.h"
#include "service_ports.h"
#include "task.h"
#include <atomic>

class IFace;
class TcpConnection;

extern const char* const TASK_HTTPD;  // "HTTPD"

#ifndef APPLIANCE_HTTP_CONNECTIONS
#define APPLIANCE_HTTP_CONNECTIONS 16
#endif
constexpr int kMaxHttpConnections = APPLIANCE_HTTP_CONNECTIONS;
constexpr int kHttpSlots = 22;

class Httpd : public Task {
public:
    // maker makes the page logic object; it is not called when both web
    // ports are negative.
    Httpd(int httpPort, int httpsPort, int ippPort, IFace* iface, PageLogicMaker maker);
    ~Httpd() override;

    void run() override;
    // PM_HUP sets the rebuild flag and is consumed.
    unsigned msgHdlr(PipeMsg* msg) override;
    int openSockets();
    int closeSockets();
    // kind: 0 HTTP, 1 HTTPS, 2 IPP.
    void accept(TcpConnection* listener, int kind);

    TcpConnection* socketAt(int slot, int kind) const { return sockets[slot][kind]; }
    PageLogic* pageLogic() const { return custom; }

    int httpPort, httpsPort, ippPort;
    IFace* iface;
    int ifaceCount = 1;
    bool rebuild = false;
    TcpConnection* sockets[kHttpSlots][3] = {};

    // Counters for tests and the pages.
    std::atomic<int> accepted{0};
    std::atomic<int> refusedNoTask{0};
    std::atomic<int> openings{0};

private:
    PageLogic* custom = nullptr;
    bool refusing_ = false;     // a refusal was logged; cleared by the next start
    int64_t pausedUntil_ = 0;   // accept failed for lack of resources
    int64_t pauseTicks_ = 0;
};
