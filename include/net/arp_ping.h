// Library: net.
// Address assignment by ping: while the appliance has only an IPv4
// link-local address, the destination of the first ICMP echo request sent
// to its MAC becomes its address (`ip_addr`, `ip_setby` "ping"), with the
// prefix length of the address class on the interface (`ip_pfxlen` stays).
// The administrator maps the wanted address to the appliance's MAC in their
// ARP table and pings it.
//
// The task "ArpPing" reads the interface's IPv4 packets on a packet socket
// of its own; a kernel filter passes only ICMP echo requests. It ends once
// it has set an address; otherwise it keeps reading, so that a later
// link-local fallback can again be answered by ping. PM_ADDRCHG re-opens
// the socket after a 1 s pause. All its state belongs to its own thread.
#pragma once
#include "iobuffer.h"
#include "task.h"

#include <cstddef>
#include <cstdint>

class Connection;
class IFace;

// The destination (network order) of an IPv4 ICMP echo request whose
// destination may become the address: not 0.0.0.0, loopback, multicast or
// class E (240..255), not link-local, and neither the network nor the
// broadcast address of its class subnet (classPrefixLength). packet starts
// at the IPv4 header; the ICMP header is taken at the header length the
// packet states. False for anything else, and for packets of 28 bytes or
// less or too short for their header plus 8 bytes.
bool pingCandidate(const uint8_t* packet, size_t length, uint32_t* dest);

// The prefix length of an address class by the first octet: 0..127 give 8,
// 128..191 16, 192..255 24. addr in network order.
int classPrefixLength(uint32_t addr);

class ArpPing : public Task {
public:
    explicit ArpPing(IFace* iface);
    ~ArpPing() override;

    void run() override;
    // PM_ADDRCHG: open the socket again before the next read.
    unsigned msgHdlr(PipeMsg* msg) override;

    // A kernel filter passes only echo requests to the socket; off, every
    // IPv4 packet of the interface is copied (for measurements).
    bool kernelFilter = true;

private:
    // (Re-)opens the socket, after a 1 s pause when one was open. False:
    // none could be made or bound.
    bool openSocket();
    // Takes the address of a qualifying packet; true when it did.
    bool consider(int pktType);

    IFace* iface_;
    uint8_t mac_[6] = {};
    Connection* sock_ = nullptr;
    bool reopen_ = true;
    ioBuffer packet_;
};
