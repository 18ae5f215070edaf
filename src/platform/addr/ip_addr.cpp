// IpAddr as a value: parsing, predicates, comparison and text forms.
#include "ip_addr.h"
#include "strutil.h"
#include <arpa/inet.h>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <memory>

// These offsets let copyFrom copy a sockaddr_in or sockaddr_in6 byte for byte into IpAddr, so that
// port, address and scope land in the matching members.
static_assert(offsetof(IpAddr, port) == offsetof(sockaddr_in, sin_port), "port");
static_assert(offsetof(IpAddr, v4) == offsetof(sockaddr_in, sin_addr), "IPv4 address");
static_assert(offsetof(IpAddr, v6) == offsetof(sockaddr_in6, sin6_addr), "IPv6 address");
static_assert(offsetof(IpAddr, scopeId) == offsetof(sockaddr_in6, sin6_scope_id), "scope");
static_assert(sizeof(sockaddr_in) == 16 && sizeof(sockaddr_in6) == 28, "socket address lengths");

namespace {
// Size of each ring text and of the buffer that toText expects.
constexpr int kTextSize = 1025;
constexpr int kRing = 16;

// The text ring of one thread: another thread's texts never land in it, so
// a text stays intact for the thread's next 15 calls whatever other
// threads print. Made at the thread's first text() and freed when the
// thread ends (a text does not outlive its thread), so that threads that
// never ask cost nothing.
struct TextRing {
    char text[kRing][kTextSize];
    unsigned next = 0;
};
thread_local std::unique_ptr<TextRing> t_ring;

// Bytes a copy carries for the given family.
size_t copyLength(uint16_t family)
{
    // Any family other than AF_INET6, 0 included, copies 16 bytes; the bytes past that length are
    // not copied.
    return family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// 32 hex digits, two per byte. A name of that length is not an address.
bool parseHex32(const char* text, uint8_t* out)
{
    // The caller has already checked that the length is 32, so all 32 reads stay inside the
    // string.
    for (int i = 0; i < 32; ++i)
        if (!std::isxdigit((unsigned char)text[i]))
            return false;
    for (int i = 0; i < 16; ++i)
        out[i] = (uint8_t)hexByte(text + 2 * i);
    return true;
}
}  // namespace

IpAddr::IpAddr(const char* text)
{
    parse(text);
}

IpAddr::IpAddr(const sockaddr* sa)
{
    copyFrom(sa);
}

IpAddr::IpAddr(const IpAddr& other)
{
    // Only as many bytes as the source's family needs are copied.
    std::memcpy(static_cast<void*>(this), &other, copyLength(other.family));
}

IpAddr& IpAddr::operator=(const IpAddr& other)
{
    if (this != &other)
        std::memcpy(static_cast<void*>(this), &other, copyLength(other.family));
    return *this;
}

IpAddr& IpAddr::copyFrom(const sockaddr* sa)
{
    if (!sa) {
        family = 0;
        return *this;
    }
    std::memcpy(static_cast<void*>(this), sa, copyLength(sa->sa_family));
    return *this;
}

void IpAddr::clear()
{
    std::memset(static_cast<void*>(this), 0, sizeof *this);
}

bool IpAddr::parse(const char* text)
{
    if (!text) {
        family = 0;
        return false;
    }
    int ok;
    if (std::strchr(text, ':')) {
        family = AF_INET6;
        ok = inet_pton(AF_INET6, text, v6);
    } else if (std::strlen(text) == 32 && parseHex32(text, v6)) {
        family = AF_INET6;
        ok = 1;
    } else {
        family = AF_INET;
        ok = inet_pton(AF_INET, text, &v4);
    }
    // On failure family becomes 0, so isSet and isUsable then report false.
    if (ok != 1)
        family = 0;
    return ok == 1;
}

bool IpAddr::parseBracketed(const char* text)
{
    // Clearing first means any failure leaves family 0 and scope 0.
    clear();
    const char* open = text ? std::strchr(text, '[') : nullptr;
    const char* close = open ? std::strchr(open + 1, ']') : nullptr;
    if (!close)
        return false;
    char inner[INET6_ADDRSTRLEN];
    // The text between the first '[' and the next ']' is used, e.g. "[fe80::1]:443" gives fe80::1;
    // inner text of INET6_ADDRSTRLEN characters or more is refused.
    size_t n = (size_t)(close - open - 1);
    if (n >= sizeof inner)
        return false;
    std::memcpy(inner, open + 1, n);
    inner[n] = 0;
    if (inet_pton(AF_INET6, inner, v6) != 1)
        return false;
    family = AF_INET6;
    return true;
}

bool IpAddr::isLinkLocal4() const
{
    // v4 is in network order, so a[0] is the first octet, as in 169.254.x.x.
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&v4);
    return family == AF_INET && a[0] == 169 && a[1] == 254;
}

bool IpAddr::isSet() const
{
    if (family == AF_INET)
        return v4 != 0;
    if (family == AF_INET6) {
        for (uint8_t b : v6)
            if (b)
                return true;
    }
    return false;
}

bool IpAddr::isUsable() const
{
    if (family == AF_INET) {
        const uint8_t last = reinterpret_cast<const uint8_t*>(&v4)[3];
        // A last octet of 0 or 255 is refused, and so is the single address IpAddr(1, 0, 0, 124);
        // an IPv6 address needs only to be nonzero.
        return last >= 1 && last <= 254 && v4 != IpAddr(1, 0, 0, 124).v4;
    }
    return family == AF_INET6 && isSet();
}

uint32_t IpAddr::ipv4() const
{
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (family == AF_INET)
        return v4;
    // An IPv4-mapped address ::ffff:a.b.c.d yields its last four bytes, still in network order;
    // any other IPv6 address yields 0.
    if (family == AF_INET6 && std::memcmp(v6, mapped, sizeof mapped) == 0) {
        uint32_t w;
        std::memcpy(&w, v6 + 12, 4);
        return w;
    }
    return 0;
}

bool IpAddr::operator==(const IpAddr& o) const
{
    // Port and scopeId are not compared, and two addresses of family 0 never compare equal.
    if (family != o.family)
        return false;
    if (family == AF_INET)
        return v4 == o.v4;
    if (family == AF_INET6)
        return std::memcmp(v6, o.v6, sizeof v6) == 0;
    return false;
}

int IpAddr::toText(char* buffer) const
{
    const char* r = nullptr;
    if (family == AF_INET)
        r = inet_ntop(AF_INET, &v4, buffer, kTextSize);
    else if (family == AF_INET6)
        r = inet_ntop(AF_INET6, v6, buffer, kTextSize);
    // Family 0 and a failed conversion both give "-error-"; buffer must hold kTextSize bytes.
    if (!r)
        std::strcpy(buffer, "-error-");
    return (int)std::strlen(buffer);
}

const char* IpAddr::text(bool brackets) const
{
    if (!t_ring)
        t_ring.reset(new TextRing);
    TextRing& ring = *t_ring;
    // The slot advances before it is written, so the 16 slots are reused in turn.
    ring.next = (ring.next + 1) % kRing;
    char* buf = ring.text[ring.next];
    if (!brackets) {
        toText(buf);
        return buf;
    }
    char tmp[kTextSize];
    int n = toText(tmp);
    buf[0] = '[';
    std::memcpy(buf + 1, tmp, (size_t)n + 1);
    // The closing bracket is added only while it and the terminator fit, so "fe80::1" becomes
    // "[fe80::1]".
    if (n <= kTextSize - 4) {
        buf[n + 1] = ']';
        buf[n + 2] = 0;
    }
    return buf;
}

void IpAddr::print(FILE* f) const
{
    // Printing uses a stack buffer, so it takes no ring slot.
    char buf[kTextSize];
    toText(buf);
    std::fprintf(f, "%s", buf);
}

bool parseAddrPrefix(const char* text, IpAddr* addr, int* prefix)
{
    if (!text || !addr || !prefix)
        return false;
    const char* slash = std::strchr(text, '/');
    size_t len = slash ? (size_t)(slash - text) : std::strlen(text);
    // 39 characters is the longest IPv6 text without a scope, so longer text before the slash is
    // refused.
    if (len < 1 || len > 39)
        return false;
    char part[40];
    std::memcpy(part, text, len);
    part[len] = 0;
    if (!addr->parse(part))
        return false;
    const int most = addr->isV6() ? 128 : 32;
    // Without a slash the prefix covers the whole address: 32 for IPv4, 128 for IPv6.
    if (!slash) {
        *prefix = most;
        return true;
    }
    const char* digits = slash + 1;
    if (!*digits)
        return false;
    int v = 0;
    for (const char* p = digits; *p; ++p) {
        if (!std::isdigit((unsigned char)*p))
            return false;
        v = v * 10 + (*p - '0');
        if (v > most)
            return false;
    }
    if (v < 1)
        return false;
    *prefix = v;
    return true;
}

const char* ipv6ScopeName(int scope)
{
    static const struct {
        int scope;
        const char* name;
    } kScopes[] = {
        {0x00, "Global"}, {0x10, "Host"}, {0x20, "Link"}, {0x40, "Site"}, {0x80, "Compatv4"},
    };
    // Only exact values match: 0x20 gives "Link", while a combined value such as 0x21 gives
    // "Unknown".
    for (const auto& s : kScopes)
        if (s.scope == scope)
            return s.name;
    return "Unknown";
}
