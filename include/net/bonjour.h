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
    int64_t lastReopenTicks_ = INT64_MIN;  // never
    MdnsProbeTimer probes_;
    bool started_ = false;
};

// The current service instance name (for the pages).
std::string bonjourInstanceName();
