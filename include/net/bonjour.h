// Library: net.
// The mDNS/DNS-SD responder "Bonjour": claims "<default name>.local" and
// announces the web interface's HTTPS and HTTP services on the plain
// interface and every IP-VLAN; probes first, renames its instance on a
// conflict, answers multicast and legacy unicast queries and says goodbye
// when it ends. One task at a time (`bonTid`); the instance name is read by
// other threads through bonjourInstanceName().
#pragma once
#include "mcast_task.h"
#include "mdns_message.h"
#include "mdns_probe_timer.h"

#include <atomic>
#include <cstdint>
#include <string>

class LocalAddresses;

class Bonjour : public MCastTask {
public:
    explicit Bonjour(IFace* iface);
    // Says goodbye, then closes the sockets.
    ~Bonjour() override;
    void run() override;
    // The base's reload handling; after a reload that finds `bonjour` off
    // the task ends.
    unsigned msgHdlr(PipeMsg* msg) override;

    // Probing from the start; full also forgets the name and the count.
    void reset(bool full);
    // The instance name from the settings and conflictCount.
    void makeInstanceName();
    // Builds and sends one message kind; from is the connection the query
    // came in on (null for unsolicited ones), query the whole query
    // (queryLength bytes) and to its sender (legacy answers). True when
    // every part was written.
    bool send(int kind, Connection* from, const uint8_t* query = nullptr, size_t queryLength = 0,
              const IpAddr* to = nullptr);

    // Task id of the running responder, -1 when none.
    static std::atomic<int> bonTid;

    IFace* iface;
    MdnsEngine engine;
    int conflictCount = 0;
    // The instance can be renamed after a conflict.
    bool renamable = false;
    // Socket re-creations after idle receives.
    int idleReopens = 0;

private:
    // The steps of one pass of run(), in turn. The probe or announcement
    // that is due goes out (probing restarts first when it was sent back);
    // the ticks after it.
    int64_t takeProbeStep(int64_t now);
    // How long the receive may wait: probing, or a delayed answer due.
    int64_t receiveWait(int64_t now) const;
    // A receive that brought no datagram (n its result): the delayed
    // answer once due, the idle socket check, no spinning on failures.
    void idlePass(int n, int64_t wait, int64_t before, int64_t now);
    // A datagram from another host (from: its connection): a conflict
    // sends probing back to its start; a query is answered, a legacy one
    // only from a source on our links.
    void answerMessage(const uint8_t* msg, size_t length, Connection* from, const IpAddr& source,
                       const LocalAddresses& own, int64_t now);

    int64_t lastReopenTicks_ = INT64_MIN;  // never
    MdnsProbeTimer probes_;
    bool started_ = false;
};

// The current service instance name (for the pages).
std::string bonjourInstanceName();
