// Library: web.
//
// The HTTP listener: one task that owns the listening sockets of the HTTP,
// HTTPS and IPP ports on the active interface (slot 0) and, with IP-VLAN
// management, on the IP-VLAN interfaces 1..21, waits on them with poll and
// starts one HttpRequest task per accepted connection. A PM_RELOAD reopens
// the sockets whose port, interface, address family or IP-VLAN row
// changed and keeps the others (and every accepted connection). The TLS
// handshake runs in the connection's task; at most kMaxHttpConnections
// connection tasks live at once, and one client address holds at most
// kPerSourceConnections (source_slots.h) of them. Connections beyond
// either limit wait, accepted, in the listener (at most kHttpParked);
// they start in arrival order as tasks end, those whose request (or TLS
// hello) has fully arrived first. Such a waiting client does not wait for
// connections that sent no request: the connection that has waited
// longest for its head (at least kHeadGraceTicks) is closed for it
// (head_wait.h), one log line per episode. A full waiting room makes room
// by closing the connection in it that has waited longest without a
// request; when each of them has one, further clients stay in the kernel's
// listen queue.
//
// Only the listener's thread touches its socket table; the counters are
// atomics.
#pragma once
#include "page_logic.h"
#include "service_ports.h"
#include "task.h"
#include <atomic>
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

class IFace;
class IpAddr;
class TcpConnection;

extern const char* const TASK_HTTPD;  // "HTTPD"

#ifndef APPLIANCE_HTTP_CONNECTIONS
#define APPLIANCE_HTTP_CONNECTIONS 16
#endif
constexpr int kMaxHttpConnections = APPLIANCE_HTTP_CONNECTIONS;
constexpr int kHttpSlots = 22;
// Accepted connections waiting for a connection slot.
constexpr int kHttpParked = 64;
// A connection waiting for its head is closed for a waiting client only
// after this long (ticks): a browser sends its head at once.
constexpr int64_t kHeadGraceTicks = 100;

// Whether the n bytes a connection has sent so far hold its whole request
// head (an empty line after the request line), or over TLS its first
// record (the hello): the listener's look at a waiting connection.
bool requestHeadArrived(const unsigned char* data, size_t n, bool tls);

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
    std::atomic<int> parkedNow{0};      // connections waiting for a slot
    std::atomic<int> refusedSource{0};  // closed: the waiting room was full
    std::atomic<int> evicted{0};        // closed after waiting for their head, for a waiting client

private:
    struct Parked {
        TcpConnection* conn;
        int kind;
        bool ready;  // its request head (TLS: its hello) has fully arrived
    };
    // Takes c's address slot and starts its task, or parks it (or, the
    // waiting room full, closes it).
    void admitConnection(TcpConnection* c, int kind);
    // Looks at what the parked connections sent: marks those whose
    // request has arrived, closes those their client closed. True while
    // one has no request yet.
    bool lookAtParked();
    // Starts the parked connections whose address has a slot free again,
    // those with their request first, each group in arrival order, while
    // below the cap.
    void startParked();
    // A parked connection with its request that waits for a slot: closes
    // the connection that has waited longest for its head. The tick at
    // which to look again when one waits but none has waited long enough;
    // 0 otherwise.
    int64_t makeRoomForReady(int64_t now);
    // One log line per episode of connections closed for waiting clients.
    void noteShedding(const IpAddr& peer, int64_t waitedTicks);
    void startConnection(TcpConnection* c, int kind);

    PageLogic* custom = nullptr;
    std::string keys_[kHttpSlots][3];
    std::deque<Parked> parked_;
    bool refusingSource_ = false;  // a full waiting room was logged
    bool shedding_ = false;        // closing for waiting clients was logged
    int64_t evictHold_ = 0;        // no further closing before this tick (one is under way)
    std::vector<char> peekBuffer_;
    bool refusing_ = false;     // a refusal was logged; cleared by the next start
    int64_t pausedUntil_ = 0;   // accept failed for lack of resources
    int64_t pauseTicks_ = 0;
};
