// Library: web.
//
// The HTTP listener: one task that owns the listening sockets of the HTTP,
// HTTPS and IPP ports on the active interface (slot 0) and, with IP-VLAN
// management, on the IP-VLAN interfaces 1..21, waits on them with poll and
// starts one HttpRequest task per accepted connection. A PM_RELOAD reopens
// the sockets whose port, interface, address family or IP-VLAN row
// changed and keeps the others (and every accepted connection). The TLS
// handshake runs in the connection's task; at most kMaxHttpConnections
// connection tasks live at once: at that cap the listener stops accepting
// and further clients wait in the kernel's listen queue until a connection
// task ends. One client address holds at most kPerSourceConnections
// (source_slots.h) of them: its further connections wait, accepted, in the
// listener (at most kHttpParked in all; beyond that they are closed) until
// one of its own ends.
//
// Only the listener's thread touches its socket table; the counters are
// atomics.
#pragma once
#include "page_logic.h"
#include "service_ports.h"
#include "task.h"
#include <atomic>
#include <deque>
#include <string>

class IFace;
class TcpConnection;

extern const char* const TASK_HTTPD;  // "HTTPD"

#ifndef APPLIANCE_HTTP_CONNECTIONS
#define APPLIANCE_HTTP_CONNECTIONS 16
#endif
constexpr int kMaxHttpConnections = APPLIANCE_HTTP_CONNECTIONS;
constexpr int kHttpSlots = 22;
// Accepted connections waiting for their address's slot.
constexpr int kHttpParked = 64;

class Httpd : public Task {
public:
    // maker makes the page logic object; it is not called when both web
    // ports are negative.
    Httpd(int httpPort, int httpsPort, int ippPort, IFace* iface, PageLogicMaker maker);
    ~Httpd() override;

    void run() override;
    // PM_RELOAD (its record's reload) sets the rebuild flag; it and PM_HUP
    // are consumed.
    unsigned msgHdlr(PipeMsg* msg) override;
    // Opens every socket the ports and parameters ask for that is not open
    // yet, after closing those whose description (listenKey) changed.
    int openSockets();
    int closeSockets();
    // What the socket of a slot and kind is opened from (port, device and
    // its index, address family, segment size, the IP-VLAN row); "" when
    // there is to be none.
    std::string listenKey(int slot, int kind) const;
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
    std::atomic<int> openings{0};       // socket sets opened or changed
    std::atomic<int> reloads{0};        // PM_RELOAD handled
    std::atomic<int> parkedNow{0};      // connections waiting for their address's slot
    std::atomic<int> refusedSource{0};  // closed: their address's waiting room was full

private:
    struct Parked {
        TcpConnection* conn;
        int kind;
    };
    // Takes c's address slot and starts its task, or parks it (or, the
    // waiting room full, closes it).
    void admitConnection(TcpConnection* c, int kind);
    // Starts the parked connections whose address has a slot free again,
    // in arrival order, while below the cap.
    void startParked();
    void startConnection(TcpConnection* c, int kind);

    PageLogic* custom = nullptr;
    std::string keys_[kHttpSlots][3];
    std::deque<Parked> parked_;
    bool refusingSource_ = false;  // a full waiting room was logged
    bool refusing_ = false;     // a refusal was logged; cleared by the next start
    int64_t pausedUntil_ = 0;   // accept failed for lack of resources
    int64_t pauseTicks_ = 0;
};
