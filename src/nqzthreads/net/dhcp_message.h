// Library: net.
// The DHCP client's messages as pure functions over byte buffers: the
// 548-byte request template, the option lists of DISCOVER, REQUEST and
// DECLINE, the 576-byte broadcast frame, the RFC 1071 sum, the test a reply
// must pass, and the reading of a reply's options into values. Nothing here
// touches a socket or a parameter except applyLeaseParams.
//
// Every reader is bounded by the length it is given: an option that runs
// past it ends the walk, and nothing is read beyond.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dhcp {

constexpr int kMessageSize = 548;  // 576 minus the IPv4 and UDP headers
constexpr int kFrameSize = 576;
constexpr int kOptionsAt = 240;    // after the magic cookie
constexpr int kOptionsSize = kMessageSize - kOptionsAt;
constexpr int kHostNameSize = 64;
constexpr int kDomainSize = 260;
constexpr int kClientPort = 68;
constexpr int kServerPort = 67;

// Option 53 values.
enum MessageType : int { kDiscover = 1, kOffer = 2, kRequest = 3, kDecline = 4, kAck = 5, kNak = 6 };

// Field offsets of the fixed part.
enum : int {
    kOp = 0, kXid = 4, kSecs = 8, kFlags = 10, kCiaddr = 12, kYiaddr = 16, kSiaddr = 20, kGiaddr = 24,
    kChaddr = 28, kCookie = 236,
};

// The template: zeros, op 1, htype 1, hlen 6, flags 0x8000, chaddr mac,
// the magic cookie 99.130.83.99.
void initPacket(uint8_t msg[kMessageSize], const uint8_t mac[6]);

// Big-endian field access (addresses are network-order words as stored in
// IpAddr::v4, i.e. copied byte for byte).
void put16(uint8_t* at, uint16_t v);
void put32(uint8_t* at, uint32_t v);
uint16_t get16(const uint8_t* at);
uint32_t get32(const uint8_t* at);
void putAddr(uint8_t* at, uint32_t netWord);
uint32_t getAddr(const uint8_t* at);

// The options of one request. Addresses are network-order words, 0 = none.
struct RequestInput {
    const uint8_t* mac = nullptr;   // 6 bytes
    const char* hostName = "";      // sys_name, or the product's default name
    uint32_t server = 0;            // dhcpServer (option 54 when set)
    uint32_t requested = 0;         // option 50 (REQUEST: always written)
};

// DISCOVER options (the area is cleared first): 53 = 1; 55 with 50 (when a
// previous address is asked for), 1, 3, 12; 12 host name with its NUL; 50
// when requested is set; 61 = 1 + MAC; 255. Returns the bytes written.
int buildDiscover(uint8_t msg[kMessageSize], const RequestInput& in);
// REQUEST options: 53 = 3; 55 with 1, 3, 6, 15, 7, 51, 54, 58, 59, 12, 69,
// 70, 42, 2; 54 when server is set; 50 = requested; 12; 61; 255.
int buildRequest(uint8_t msg[kMessageSize], const RequestInput& in);
// DECLINE options: 53 = 4; 54 when server is set; 255.
int buildDecline(uint8_t msg[kMessageSize], uint32_t server);

// Host name option text: at most 63 bytes of the name (the option carries
// them and a NUL).
std::string hostNameText(const char* sysName, const char* defaultName);

// RFC 1071 ones'-complement sum of the bytes taken as big-endian 16-bit
// words (an odd length is padded with a zero byte), not inverted. Any start
// address.
uint16_t ipChecksum(const void* buf, size_t length);

// The broadcast frame: IPv4 header (0.0.0.0 -> 255.255.255.255, TTL 64,
// total length 576, header checksum), UDP header (68 -> 67, length 556,
// checksum over the pseudo header and the message) and the message.
void buildFrame(uint8_t frame[kFrameSize], const uint8_t msg[kMessageSize]);

// A reply for this client: at least the fixed part and cookie, the cookie,
// op 2, chaddr starting with mac, and xid (the network-order value as sent).
bool acceptReply(const uint8_t* buf, size_t length, const uint8_t mac[6], uint32_t xid);

// Option 53 of the first one found (pad skipped, 255 ends); 0 when absent,
// not exactly one byte long, or the walk runs past length.
int messageType(const uint8_t* buf, size_t length);

// What a reply carries. Addresses as network-order words.
struct ReplyOptions {
    uint32_t yiaddr = 0, siaddr = 0, giaddr = 0;
    int msgType = 0;
    int prefix = 0;                 // option 1, leading one bits (0 = none)
    bool hasMask = false;           // option 1 as received
    uint32_t mask = 0;
    bool hasRouter = false;         // option 3
    uint32_t router = 0;            // option 3, first address
    bool hasDns = false;            // option 6
    uint32_t dns1 = 0, dns2 = 0;
    bool hasHostName = false;       // option 12
    char hostName[kHostNameSize] = {};
    bool hasDomain = false;         // option 15
    char domainName[kDomainSize] = {};
    uint32_t ntp = 0;               // option 42, first address
    bool hasNtp = false;
    bool hasLease = false;          // option 51 of 4 bytes, not 0
    bool zeroLease = false;         // option 51 of 4 bytes, 0: no lease at all
    int64_t leaseTime = 0;          // 0 = infinite; clamped to 0x2000000
    int64_t t1 = 0, t2 = 0;         // 58, 59 (0x1000000 when the first byte is set);
                                    // with a lease and without them: lease/2, lease*7/8
    uint32_t serverId = 0;          // option 54
    bool hasSmtp = false;           // option 69
    uint32_t smtp = 0;
    bool hasPop3 = false;           // option 70
    uint32_t pop3 = 0;
    bool truncated = false;         // an option ran past the received bytes
};

// Reads the fixed part and walks the options of a reply of length bytes.
// Options of the wrong size are ignored (see docs/dhcp.md). False when the
// reply is shorter than the fixed part and cookie.
bool parseReply(const uint8_t* buf, size_t length, ReplyOptions& out);

// The renewal timers the client uses. An infinite lease (0) gives 0, 0:
// no renewal. Otherwise T1 is at least 1, and when 0 < T1 <= T2 <= lease
// does not hold, lease/2 and lease*7/8 (at least T1) are used.
struct Timers {
    int64_t t1 = 0, t2 = 0;
};
Timers leaseTimers(int64_t lease, int64_t t1, int64_t t2);

// The prefix length of the subnet a reply leases: option 1 when it is a
// usable mask; without one, what the address assignment uses: 24 for a
// 169.254 address, else fallback (the stored `ip_pfxlen`).
int leasePrefix(const ReplyOptions& r, int fallback);

// True when the reply's yiaddr can become the client's own address: not
// 0.0.0.0, loopback, multicast, class E (with 255.255.255.255) or
// link-local (169.254/16: the client's own fallback, never a server's to
// give), and neither the network nor the broadcast address of its subnet
// (leasePrefix).
bool leaseAddressUsable(const ReplyOptions& r, int fallbackPrefix);

// False for a reply that offers or grants an address (OFFER, ACK, or a
// BOOTP reply without option 53) whose yiaddr leaseAddressUsable refuses:
// the client treats it as never received. Every other reply passes, also
// one too short to read (acceptReply refuses those).
bool replyAddressUsable(const uint8_t* buf, size_t length, int fallbackPrefix);

// Why the client refuses a reply as if it had never come, "" when it does
// not: an address replyAddressUsable refuses ("address 0.0.0.0"); and an
// ACK that grants another address than the one requested ("address
// 198.18.0.77 not the requested 198.18.0.2"; requested 0: none asked for,
// every address differs), or has no server identifier ("no server
// identifier"), no lease time ("no lease time": option 51 missing or not 4
// bytes long) or a lease time of 0 ("lease time 0"). RFC 2131 has every
// ACK to a REQUEST carry the requested address, 54 and 51.
std::string replyRefusal(const uint8_t* buf, size_t length, int fallbackPrefix, uint32_t requested);

// Takes out of r what cannot be used: a subnet mask that is not contiguous,
// 0.0.0.0 or 255.255.255.255 (prefix 0: none); a router (option 3) of the
// classes leaseAddressUsable refuses, on the network or broadcast address
// of the leased subnet, equal to the leased address itself or outside its
// subnet; name servers (6) and the NTP, SMTP and POP3 servers (42, 69, 70)
// of those classes or on the network or broadcast address of the leased
// subnet (they may lie in other subnets). A usable second name server
// takes the place of an unusable first; none left: no option 6.
// Returns one text per value dropped, e.g. "router 255.255.255.255",
// "ntp 127.0.0.1", "smtp ...", "pop3 ...".
std::vector<std::string> dropUnusable(ReplyOptions& r, int fallbackPrefix);

// Writes the parameters a reply sets: dns_primary and dns_secondary (6),
// sys_name (12), dns_domain (15), ntp_server (42), smtp_srv (69),
// pop3_srv (70; 69 and 70 only with an address other than 0.0.0.0). A
// value a parameter refuses leaves it unchanged. Returns the keys whose
// value changed. No commit.
std::vector<std::string> applyLeaseParams(const ReplyOptions& r);

}  // namespace dhcp
