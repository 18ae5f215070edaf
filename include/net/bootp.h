// Library: net.
//
// The DHCP/BOOTP client task "Bootp": obtains the IPv4 address of the
// interface from a DHCP server, keeps the lease alive (renewing, rebinding)
// and falls back to a 169.254.x.y address when a lease that the address came
// from is refused or lost. Broadcasts go out as hand-made IPv4/UDP frames on
// a packet socket (the interface may have no usable address yet), renewals
// by UDP from port 68. PM_BOOTP restarts discovery (after a Wi-Fi or 802.1X
// association); PM_ADDRCHG and PM_HUP are swallowed so address
// announcements and the broadcast reload message never disturb a wait; a
// reload (PM_RELOAD, from its record's reload) ends the bound state's wait:
// the lease is renewed at once. docs/dhcp.md.
//
// Lease times, shared with the time service and the pages: `leaseAt` is the
// tick (getTicks()) at which the lease was granted, `lease` its granted
// length in seconds (0: infinite, -1: none yet). The client writes them;
// the time service moves `leaseAt` with a clock jump by fetch_add, so
// neither update is lost and no reader sees a torn value.
//
// Threads: everything but the two atomics and post() belongs to the task's
// own thread. The globals dhcpServer, dhcpOffered and dhcpRelay are written
// only by that thread.
#pragma once
#include "ip_addr.h"
#include "param_keys.h"
#include "task.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class Connection;
class IFace;

class Bootp : public Task {
public:
    // States of step().
    enum : int {
        kInitReboot = 0, kRebooting = 1, kInit = 2, kSelecting = 3, kRequesting = 4,
        kBound = 5, kRenewing = 6, kRebinding = 7, kGivenUp = 8,
    };
    static constexpr int kReplyTicks = 500;  // wait for a reply in states 1, 3, 4

    explicit Bootp(IFace* iface);
    ~Bootp() override;

    // The task body: INIT-REBOOT when `ip_dhcp_addr` has a value, else
    // INIT; steps until GIVEN UP, then discovers again, for as long as
    // `ip_dhcp` is on (checked at the top of each round).
    void run() override;
    // PM_BOOTP sets the state to INIT (also when it comes while a reply is
    // awaited: the next transition starts over); PM_ADDRCHG and PM_HUP are
    // consumed. PM_RELOAD is left set (it ends the bound state's wait).
    unsigned msgHdlr(PipeMsg* msg) override;

    // One transition of the state machine.
    void step();
    // The message template (chaddr from the interface).
    void initPacket();
    // Sends `packet` as a 576-byte broadcast frame: 0, or -1.
    int sendBroadcast();
    // Sends `packet` by UDP to dhcpServer port 67 (flags cleared): bytes
    // sent, or -1 without a socket or a server address.
    int sendUnicast();
    // (Re)opens the UDP socket on port 68 when the interface address
    // changed: 0 (also without an address: the socket stays as it is), -1
    // when it cannot be made.
    int openUdpSocket();
    // Waits up to ticks for a reply that passes the acceptance test and
    // that dhcp::replyRefusal does not refuse (an address no host can have;
    // an ACK of another address than requested, without a server
    // identifier or a lease time), handling task messages meanwhile: its
    // length (msgType set), or -1 on time-out, error or no socket (after
    // the time is up). A refused reply is logged once per reason until the
    // next lease.
    int waitReply(uint8_t* buf, int size, int64_t ticks);
    // Takes a reply's values and writes the parameters it sets, then
    // commits and saves. An unusable mask, router or name server is left
    // out (dhcp::dropUnusable); the lease's monitoring names them.
    void readOptions(const uint8_t* buf, int length);
    // Accepts the offered address (source setBy) with prefix and router.
    void commitLease(const char* setBy);
    // Link-local fallback, only when the address came from DHCP/BOOTP.
    void resetToZeroconf();
    // Broadcasts a DHCPDECLINE of dhcpOffered.
    int sendDecline();

    // Builds DISCOVER / REQUEST options into `packet` with a fresh xid.
    void buildDiscover();
    void buildRequest(bool afterOffer);

    int state = kInit;
    int64_t replyTicks = kReplyTicks;  // the wait of states 1, 3, 4 (tests shorten it)
    bool restartAsked = false;  // a PM_BOOTP not yet acted on
    int msgType = 0;
    uint8_t packet[548] = {};
    int64_t leaseTime = 0, t1 = 0, t2 = 0;  // seconds; t1/t2 as the timers use them
    int prefix = 0;
    IpAddr router{false};
    IpAddr boundAddr{false};
    char hostName[64] = {};
    char domainName[260] = {};
    Connection* packetSocket = nullptr;
    Connection* udpSocket = nullptr;
    int64_t msgStartTicks = 0;  // "secs" counts from here
    IFace* iface = nullptr;
    uint32_t xid = 0;           // as sent, network order

    static std::atomic<int64_t> lease;
    static std::atomic<int64_t> leaseAt;

private:
    void commitParams();
    void noteRefusal(const uint8_t* buf, size_t length, const std::string& why);
    uint32_t requested_ = 0;   // option 50 of the last REQUEST (network order)
    std::string lastRefusal_;  // the last refusal logged
    // INIT-REBOOT went unanswered: the stored address is kept until the
    // discovery after it ends without a lease and the stored lease (the
    // record of dhcp_kept_lease.h) has run out.
    bool rebootUnanswered_ = false;
    // True when the stored lease still has time left (or is infinite): its
    // address stays while discovery goes on. Logged once per lease.
    bool keepStoredLease();
    bool keptNoted_ = false;
    // The IPv4 word of an address parameter; 0 when it holds none.
    uint32_t paramWord(const ParamKey<PIp4Addr>& key) const;
    std::vector<std::string> changed_;  // keys the replies of this lease changed
    std::vector<std::string> dropped_;  // values the last reply read had unusable
};

// The last server (option 54 or siaddr), offered address (yiaddr) and
// relay (giaddr).
extern IpAddr dhcpServer;
extern IpAddr dhcpOffered;
extern IpAddr dhcpRelay;
