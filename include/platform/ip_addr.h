// Library: platform.
// IPv4/IPv6 address values.
//
// An IpAddr is laid out exactly like a socket address storage, so it can be
// handed to bind, connect, sendto and accept as it stands (length 16 for
// IPv4, 28 for IPv6). Family 0 means "not set", also after a failed parse.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>
#include <cstdint>
#include <cstdio>

class IFace;

class alignas(sockaddr_storage) IpAddr {
public:
    // Sixteen address bytes, for building IPv6 constants at compile time.
    struct V6Bytes {
        uint8_t b[16];
    };

    // All zero: family 0.
    constexpr IpAddr() = default;
    // Unset address of family 10 (v6) or 2.
    constexpr explicit IpAddr(bool v6) : family(v6 ? AF_INET6 : AF_INET) {}
    // IPv4 from a network-order word.
    constexpr explicit IpAddr(uint32_t netWord) : family(AF_INET), v4(netWord) {}
    // IPv4 a.b.c.d.
    constexpr IpAddr(int a, int b, int c, int d) : family(AF_INET), v4(netOrder(a, b, c, d)) {}
    // IPv6 from its 16 bytes.
    constexpr explicit IpAddr(const V6Bytes& bytes) : family(AF_INET6)
    {
        for (int i = 0; i < 16; ++i)
            v6[i] = bytes.b[i];
    }
    // Parsed text; family 0 when it does not parse or is null.
    explicit IpAddr(const char* text);
    // From a socket address (16 bytes for IPv4, 28 for IPv6 are read).
    explicit IpAddr(const sockaddr* sa);

    // Copies keep the socket-address meaning: the family and the first 16
    // (IPv4) or 28 (IPv6) bytes; the rest of the target keeps its contents.
    IpAddr(const IpAddr& other);
    IpAddr& operator=(const IpAddr& other);
    IpAddr& copyFrom(const sockaddr* sa);

    // Zeroes all 128 bytes.
    void clear();
    // ':' inside: IPv6; 32 hex digits: IPv6 byte by byte; else IPv4.
    // False (family 0) when the text is not an address.
    bool parse(const char* text);
    // The IPv6 address between the first '[' and the next ']' (URL host).
    // False, family 0, when there is none or it does not parse.
    bool parseBracketed(const char* text);

    bool isV6() const { return family == AF_INET6; }
    bool isLinkLocal4() const;
    // A non-zero address (IPv4 word or any IPv6 byte); false for family 0.
    bool isSet() const;
    // Good as a host address: IPv4 last octet 1..254 and not 1.0.0.124;
    // IPv6 any non-zero address.
    bool isUsable() const;
    // IPv4 word (network order) of an IPv4 or IPv4-mapped address, else 0.
    uint32_t ipv4() const;
    // Same family and address; ports and scope ids do not count. Addresses
    // of any other family are never equal, not even to themselves.
    bool operator==(const IpAddr& o) const;
    bool operator!=(const IpAddr& o) const { return !(*this == o); }

    // Text into a buffer of at least 1025 bytes ("-error-" when there is no
    // address); returns the text length.
    int toText(char* buffer) const;
    // Text in one of 16 rotating buffers; stays valid for the next 15 calls
    // from any thread. With brackets: "[fe80::1]".
    const char* text(bool brackets = false) const;
    void print(FILE* f) const;

    // Host name or literal, by the `dns`, `ipv6` and `dns_1st4` settings.
    // False, address cleared, when nothing usable is found.
    bool resolve(const char* host);
    // Puts this IPv4 address on the interface with its prefix length; with
    // store, `ip_addr` (and `ip_setby` from setBy) record it.
    bool assign(IFace* iface, const char* setBy, bool store);
    // Makes this IPv4 address the interface's default gateway; with store,
    // `ip_router` records it.
    bool setDefaultRoute(IFace* iface, bool store);
    // A 169.254.Y.X address from the interface's MAC and the process-wide
    // seed; each call after a conflict gives a new one.
    void makeLinkLocal(IFace* iface);

    sockaddr* sockAddr() { return reinterpret_cast<sockaddr*>(this); }
    const sockaddr* sockAddr() const { return reinterpret_cast<const sockaddr*>(this); }
    // Length for bind/connect/sendto: 28 for IPv6, else 16.
    socklen_t sockLen() const { return isV6() ? 28 : 16; }

    // The layout of sockaddr_in / sockaddr_in6 over a sockaddr_storage.
    uint16_t family = 0;   // host order: AF_INET, AF_INET6 or 0
    uint16_t port = 0;     // network order
    uint32_t v4 = 0;       // IPv4 address (network order); IPv6 flow info
    uint8_t v6[16] = {};   // IPv6 address
    uint32_t scopeId = 0;  // IPv6 scope
    uint8_t rest[100] = {};

private:
    static constexpr uint32_t netOrder(int a, int b, int c, int d)
    {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        return uint32_t(a & 0xff) | uint32_t(b & 0xff) << 8 | uint32_t(c & 0xff) << 16 |
               uint32_t(d & 0xff) << 24;
#else
        return uint32_t(a & 0xff) << 24 | uint32_t(b & 0xff) << 16 | uint32_t(c & 0xff) << 8 |
               uint32_t(d & 0xff);
#endif
    }
};

static_assert(sizeof(IpAddr) == sizeof(sockaddr_storage), "IpAddr is a socket address storage");

// "addr" or "addr/prefix": address part 1..39 characters, prefix 1..32
// (IPv4) or 1..128 (IPv6); without a prefix 32 or 128.
bool parseAddrPrefix(const char* text, IpAddr* addr, int* prefix);

// The scope column of the kernel's IPv6 address list as text.
const char* ipv6ScopeName(int scope);

// Announces the address with one ARP reply to the broadcast address.
bool sendGratuitousArp(IFace* iface, const IpAddr* addr);

// The link-local derivation from a MAC and a seed, one round: returns
// 0xA9FE0000 | Y << 8 | X, where Y or X may still be 0 or 255.
class HwAddr;
uint32_t linkLocalStep(const HwAddr& mac, uint32_t seed);
// Rounds of linkLocalStep, each from the previous result, until Y and X
// are both 1..254 (the address makeLinkLocal takes, host order).
uint32_t linkLocalAddress(const HwAddr& mac, uint32_t seed);
// The link-local seed word (0 at start); tests only set it.
uint32_t linkLocalSeed();
void setLinkLocalSeed(uint32_t seed);

// Multicast groups and fixed addresses shared by the whole program (one
// object each, constant-initialised, so usable from static initialisers).
inline constexpr IpAddr mdnsGroupV6{IpAddr::V6Bytes{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb}}};
inline constexpr IpAddr mdnsGroupV4{224, 0, 0, 251};
inline constexpr IpAddr slpGroupV6{IpAddr::V6Bytes{{0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x16}}};
inline constexpr IpAddr slpGroupV4{224, 0, 1, 22};
inline constexpr IpAddr allHostsGroupV4{224, 0, 0, 1};
inline constexpr IpAddr slpDaGroupV4{224, 0, 2, 3};
inline constexpr IpAddr unsetV4{false};
inline constexpr IpAddr broadcastV4{255, 255, 255, 255};
