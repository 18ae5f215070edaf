// Library: net.
// The mDNS/DNS-SD records of the appliance as bytes: the state the
// responder keeps about what to answer (pending and additional record bits
// per service row, the probe state, conflict times), the reader of received
// messages and the builder of the seven message kinds. No sockets, no
// clock of its own: the caller passes the ticks. One thread only.
#pragma once
#include "ip_addr.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Record bits of a service row.
enum : uint8_t {
    kMdnsSrv = 1,
    kMdnsPtr = 2,
    kMdnsTxt = 4,
    kMdnsA = 8,
    kMdnsAaaa = 16,
    kMdnsAnyProbe = 32,
    kMdnsHost = 64,     // A or AAAA by the family of ownAddr
    kMdnsShared = 0x80  // set by a question for a service type: answered after a delay
};

// Message kinds.
enum MdnsKind : int {
    kMdnsImmediate = 1,
    kMdnsLegacy = 2,
    kMdnsAnnounce = 3,
    kMdnsHostProbe = 4,
    kMdnsServiceProbe = 5,
    kMdnsGoodbye = 6,
    kMdnsDelayed = 7,
};

// DNS types used here.
enum : uint16_t {
    kDnsA = 1,
    kDnsPtr = 12,
    kDnsTxt = 16,
    kDnsAaaa = 28,
    kDnsSrv = 33,
    kDnsAny = 255
};

struct MdnsRow {
    std::string service;  // "_https", "_http"
    uint16_t port = 0;    // 0: the row is left out of everything
    uint8_t pending = 0;
    uint8_t additional = 0;
};

// Where the responder stands in claiming its names. From kMdnsProbeFirst
// up to kMdnsAnnounceDue the value counts the probe pairs sent.
enum MdnsProbeState : int {
    kMdnsProbeRestart = -1,  // probing starts again on the next pass
    kMdnsProbeFirst = 0,     // no probe sent yet
    kMdnsAnnounceDue = 3,    // three probe pairs sent: the announcement is due
    kMdnsRunning = 4,        // announced: the names are ours and answered for
};

class MdnsEngine {
public:
    static constexpr int kRows = 2;
    static constexpr size_t kSplitAt = 1200;  // a message body above this is closed
    static constexpr int kMaxMessages = 8;
    static constexpr size_t kMaxBody = 8092;
    static constexpr uint32_t kTtlPtr = 7200;
    static constexpr uint32_t kTtl = 60;

    MdnsEngine();

    // Ticks of a delayed answer, in turn.
    static constexpr int kDelays[4] = {3, 6, 9, 12};

    std::string hostLabel;
    std::string instance;  // sent as one label: its first 63 bytes
    // A body above this many bytes is closed before the next record.
    size_t splitAt = kSplitAt;
    MdnsRow rows[kRows];
    IpAddr ownAddr;           // the address records' data
    IpAddr ipAddr;            // `ip_addr`: what a received A record is compared with
    int probeState = kMdnsProbeFirst;  // an MdnsProbeState, or the probe pairs sent
    int64_t answerDueAt = 0;  // ticks; 0: no delayed answer due
    int delayIndex = 0;
    int64_t lastHostConflict = INT64_MIN / 2;
    int64_t lastServiceConflict = INT64_MIN / 2;
    // Called for a lost conflict or one met in an answer while probing: the
    // instance gets its next name.
    std::function<void()> rename;

    struct Result {
        bool dropped = false;     // not a message, or its counts add up to more than 100
        bool conflict = false;    // probing starts again
        bool answerable = false;  // a query (QR clear)
        uint16_t id = 0;
        uint16_t flags = 0;
        bool truncated = false;  // parsing stopped at a bound
    };
    // Reads the question, answer and authority sections; what was read
    // before a bound violation still counts. While probing (probeState
    // below kMdnsRunning, also when this message sent it back to probing) nothing is
    // left to answer: no pending bits, no delayed answer due.
    Result parse(const uint8_t* msg, size_t length, int64_t now);

    // Builds the messages of a kind (header and body each). A legacy
    // (unicast) answer needs the query (queryLength bytes): every message
    // repeats its question section byte for byte and answers only what
    // those questions ask, of what is pending; nothing when the questions
    // do not read whole. Empty when there is nothing to send.
    std::vector<std::vector<uint8_t>> build(int kind, const uint8_t* query = nullptr,
                                            size_t queryLength = 0);

    void clearBits();
    bool anyPending() const;
    // The row is part of the announcements.
    bool rowUsed(int r) const { return rows[r].port != 0; }
    std::string instanceLabel() const { return instance.substr(0, 63); }
    // The data a received SRV record of row r is compared with.
    std::vector<uint8_t> srvData(int r) const;

private:
    Result parseSections(const uint8_t* msg, size_t length, int64_t now);
};

// A name read from a message: its labels; false when it leaves the message,
// loops or is longer than 255 bytes. pos moves past the name in place.
bool mdnsReadName(const uint8_t* msg, size_t length, size_t& pos, std::vector<std::string>& labels);
