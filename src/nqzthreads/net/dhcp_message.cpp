#include "dhcp_message.h"
#include "ip_addr.h"
#include "param_access.h"
#include "unicast4.h"

#include <cstring>

namespace dhcp {

namespace {
constexpr uint8_t kMagic[4] = {99, 130, 83, 99};

// Appends option bytes inside the options area; never writes past it (the
// callers' lists fit with a 63-byte name: at most 100 bytes).
class OptionWriter {
public:
    explicit OptionWriter(uint8_t* msg) : p_(msg + kOptionsAt) { std::memset(p_, 0, kOptionsSize); }
    void byte(uint8_t b)
    {
        if (n_ < kOptionsSize - 1)  // room for the end mark stays
            p_[n_++] = b;
    }
    void bytes(const uint8_t* b, int count)
    {
        for (int i = 0; i < count; ++i)
            byte(b[i]);
    }
    void addr(uint8_t code, uint32_t netWord)
    {
        byte(code);
        byte(4);
        bytes(reinterpret_cast<const uint8_t*>(&netWord), 4);
    }
    void hostName(const char* name)
    {
        const int len = int(std::strlen(name));
        byte(12);
        byte(uint8_t(len + 1));
        bytes(reinterpret_cast<const uint8_t*>(name), len);
        byte(0);
    }
    void clientId(const uint8_t* mac)
    {
        byte(61);
        byte(7);
        byte(1);
        bytes(mac, 6);
    }
    int end()
    {
        p_[n_++] = 255;
        return n_;
    }

private:
    uint8_t* p_;
    int n_ = 0;
};

std::string nameOf(const char* text)
{
    std::string s = text ? text : "";
    if (s.size() > kHostNameSize - 1)
        s.resize(kHostNameSize - 1);
    return s;
}

int prefixOf(uint32_t mask)
{
    int n = 0;
    while (n < 32 && (mask & (0x80000000u >> n)))
        ++n;
    return n;
}

// Walks the options area of a reply: pad skipped, 255 ends, and an option
// whose length byte or data lies past length ends the walk (truncated).
template <typename Fn>
bool walkOptions(const uint8_t* buf, size_t length, Fn fn)
{
    size_t i = kOptionsAt;
    const size_t end = length;
    while (i < end) {
        const uint8_t code = buf[i];
        if (code == 0) {
            ++i;
            continue;
        }
        if (code == 255)
            return true;
        if (i + 1 >= end)
            return false;
        const size_t len = buf[i + 1];
        if (i + 2 + len > end)
            return false;
        fn(code, buf + i + 2, len);
        i += 2 + len;
    }
    return true;
}

void copyText(char* dst, size_t size, const uint8_t* src, size_t len)
{
    const size_t n = len < size - 1 ? len : size - 1;
    std::memcpy(dst, src, n);
    dst[n] = 0;
}

std::string addrText(uint32_t netWord)
{
    return IpAddr(netWord).text();
}

// Sets key to value when it differs; records the key when the value took.
void setParam(const ScalarKey& key, const std::string& value, std::vector<std::string>& changed)
{
    if (paramText(key) == value)
        return;
    if (paramSet(key, value.c_str()) && paramText(key) == value)
        changed.push_back(key.key);
}
}  // namespace

void put16(uint8_t* at, uint16_t v)
{
    at[0] = uint8_t(v >> 8);
    at[1] = uint8_t(v);
}

void put32(uint8_t* at, uint32_t v)
{
    at[0] = uint8_t(v >> 24);
    at[1] = uint8_t(v >> 16);
    at[2] = uint8_t(v >> 8);
    at[3] = uint8_t(v);
}

uint16_t get16(const uint8_t* at)
{
    return uint16_t(at[0] << 8 | at[1]);
}

uint32_t get32(const uint8_t* at)
{
    return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | at[3];
}

void putAddr(uint8_t* at, uint32_t netWord)
{
    std::memcpy(at, &netWord, 4);
}

uint32_t getAddr(const uint8_t* at)
{
    uint32_t w;
    std::memcpy(&w, at, 4);
    return w;
}

void initPacket(uint8_t msg[kMessageSize], const uint8_t mac[6])
{
    std::memset(msg, 0, kMessageSize);
    msg[0] = 1;
    msg[1] = 1;
    msg[2] = 6;
    put16(msg + kFlags, 0x8000);
    std::memcpy(msg + kChaddr, mac, 6);
    std::memcpy(msg + kCookie, kMagic, 4);
}

std::string hostNameText(const char* sysName, const char* defaultName)
{
    return nameOf(sysName && *sysName ? sysName : defaultName);
}

int buildDiscover(uint8_t msg[kMessageSize], const RequestInput& in)
{
    OptionWriter w(msg);
    w.byte(53);
    w.byte(1);
    w.byte(kDiscover);
    w.byte(55);
    if (in.requested) {
        const uint8_t list[] = {50, 1, 3, 12};
        w.byte(sizeof list);
        w.bytes(list, sizeof list);
    } else {
        const uint8_t list[] = {1, 3, 12};
        w.byte(sizeof list);
        w.bytes(list, sizeof list);
    }
    w.hostName(nameOf(in.hostName).c_str());
    if (in.requested)
        w.addr(50, in.requested);
    w.clientId(in.mac);
    return w.end();
}

int buildRequest(uint8_t msg[kMessageSize], const RequestInput& in)
{
    OptionWriter w(msg);
    w.byte(53);
    w.byte(1);
    w.byte(kRequest);
    const uint8_t list[] = {1, 3, 6, 15, 7, 51, 54, 58, 59, 12, 69, 70, 42, 2};
    w.byte(55);
    w.byte(sizeof list);
    w.bytes(list, sizeof list);
    if (in.server)
        w.addr(54, in.server);
    w.addr(50, in.requested);
    w.hostName(nameOf(in.hostName).c_str());
    w.clientId(in.mac);
    return w.end();
}

int buildDecline(uint8_t msg[kMessageSize], uint32_t server)
{
    OptionWriter w(msg);
    w.byte(53);
    w.byte(1);
    w.byte(kDecline);
    if (server)
        w.addr(54, server);
    return w.end();
}

uint16_t ipChecksum(const void* buf, size_t length)
{
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    uint64_t sum = 0;
    size_t i = 0;
    for (; i + 1 < length; i += 2)
        sum += uint32_t(p[i]) << 8 | p[i + 1];
    if (i < length)
        sum += uint32_t(p[i]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(sum);
}

void buildFrame(uint8_t frame[kFrameSize], const uint8_t msg[kMessageSize])
{
    constexpr int kUdpLength = kMessageSize + 8;
    std::memset(frame, 0, 28);
    std::memcpy(frame + 28, msg, kMessageSize);
    // The UDP sum first, over a pseudo header laid into the IPv4 header's
    // place: protocol, UDP length, source 0.0.0.0, destination broadcast.
    frame[9] = 17;
    put16(frame + 2, kUdpLength);
    put32(frame + 16, 0xffffffffu);
    put16(frame + 20, kClientPort);
    put16(frame + 22, kServerPort);
    put16(frame + 24, kUdpLength);
    uint16_t udp = uint16_t(~ipChecksum(frame, kFrameSize));
    put16(frame + 26, udp ? udp : 0xffff);  // 0 would mean "no checksum"
    // The real IPv4 header.
    frame[0] = 0x45;
    frame[1] = 0;
    put16(frame + 2, kFrameSize);
    put16(frame + 4, 0);
    put16(frame + 6, 0);
    frame[8] = 64;
    frame[9] = 17;
    put32(frame + 12, 0);
    put32(frame + 16, 0xffffffffu);
    put16(frame + 10, uint16_t(~ipChecksum(frame, 20)));
}

bool acceptReply(const uint8_t* buf, size_t length, const uint8_t mac[6], uint32_t xid)
{
    if (!buf || length < size_t(kOptionsAt))
        return false;
    return std::memcmp(buf + kCookie, kMagic, 4) == 0 && buf[kOp] == 2 &&
           std::memcmp(buf + kChaddr, mac, 6) == 0 && getAddr(buf + kXid) == xid;
}

int messageType(const uint8_t* buf, size_t length)
{
    if (!buf || length < size_t(kOptionsAt))
        return 0;
    int type = 0;
    bool found = false;
    walkOptions(buf, length, [&](uint8_t code, const uint8_t* data, size_t len) {
        if (code == 53 && !found) {
            found = true;
            if (len == 1)
                type = data[0];
        }
    });
    return type;
}

bool parseReply(const uint8_t* buf, size_t length, ReplyOptions& r)
{
    r = ReplyOptions();
    if (!buf || length < size_t(kOptionsAt))
        return false;
    r.yiaddr = getAddr(buf + kYiaddr);
    r.siaddr = getAddr(buf + kSiaddr);
    r.giaddr = getAddr(buf + kGiaddr);
    bool t1Set = false, t2Set = false;
    const bool whole = walkOptions(buf, length, [&](uint8_t code, const uint8_t* d, size_t len) {
        switch (code) {
        case 1:
            if (len >= 4) {
                r.hasMask = true;
                r.mask = getAddr(d);
                r.prefix = prefixOf(get32(d));
            }
            break;
        case 3:
            if (len >= 4) {
                r.hasRouter = true;
                r.router = getAddr(d);
            }
            break;
        case 6:
            if (len >= 4) {
                r.hasDns = true;
                r.dns1 = getAddr(d);
                r.dns2 = len >= 8 ? getAddr(d + 4) : 0;
            }
            break;
        case 12:
            r.hasHostName = true;
            copyText(r.hostName, sizeof r.hostName, d, len);
            break;
        case 15:
            r.hasDomain = true;
            copyText(r.domainName, sizeof r.domainName, d, len);
            break;
        case 42:
            if (len >= 4) {
                r.hasNtp = true;
                r.ntp = getAddr(d);
            }
            break;
        case 51:
            if (len == 4) {
                const uint32_t v = get32(d);
                r.hasLease = v != 0;
                r.zeroLease = v == 0;
                if (v == 0xffffffffu)
                    r.leaseTime = 0;
                else if (d[0] >= 2)
                    r.leaseTime = 0x2000000;
                else
                    r.leaseTime = v;
            }
            break;
        case 53:
            if (len == 1)
                r.msgType = d[0];
            break;
        case 54:
            if (len >= 4)
                r.serverId = getAddr(d);
            break;
        case 58:
        case 59:
            if (len == 4) {
                const int64_t v = d[0] ? 0x1000000 : int64_t(get32(d));
                if (code == 58) {
                    r.t1 = v;
                    t1Set = true;
                } else {
                    r.t2 = v;
                    t2Set = true;
                }
            }
            break;
        case 69:
            if (len >= 4) {
                r.smtp = getAddr(d);
                r.hasSmtp = r.smtp != 0;
            }
            break;
        case 70:
            if (len >= 4) {
                r.pop3 = getAddr(d);
                r.hasPop3 = r.pop3 != 0;
            }
            break;
        default:
            break;
        }
    });
    r.truncated = !whole;
    if (r.hasLease) {
        if (!t1Set || r.t1 == 0)
            r.t1 = r.leaseTime / 2;
        if (!t2Set || r.t2 == 0)
            r.t2 = r.leaseTime * 7 / 8;
    }
    return true;
}

Timers leaseTimers(int64_t lease, int64_t t1, int64_t t2)
{
    Timers t;
    if (lease <= 0)
        return t;
    t.t1 = t1 < 1 ? 1 : t1;
    t.t2 = t2;
    if (!(t.t1 <= t.t2 && t.t2 <= lease)) {
        t.t1 = lease / 2 < 1 ? 1 : lease / 2;
        t.t2 = lease * 7 / 8;
        if (t.t2 < t.t1)
            t.t2 = t.t1;
    }
    return t;
}

int leasePrefix(const ReplyOptions& r, int fallback)
{
    if (r.hasMask) {
        const int p = unicast4::maskPrefix(r.mask);
        if (p > 0)
            return p;
    }
    return IpAddr(r.yiaddr).isLinkLocal4() ? 24 : fallback;
}

bool leaseAddressUsable(const ReplyOptions& r, int fallbackPrefix)
{
    return unicast4::usableClass(r.yiaddr) && !IpAddr(r.yiaddr).isLinkLocal4() &&
        !unicast4::subnetEdge(r.yiaddr, r.yiaddr, leasePrefix(r, fallbackPrefix));
}

bool replyAddressUsable(const uint8_t* buf, size_t length, int fallbackPrefix)
{
    const int type = messageType(buf, length);
    if (type != 0 && type != kOffer && type != kAck)
        return true;
    ReplyOptions r;
    if (!parseReply(buf, length, r))
        return true;
    return leaseAddressUsable(r, fallbackPrefix);
}

std::string replyRefusal(const uint8_t* buf, size_t length, int fallbackPrefix, uint32_t requested)
{
    const int type = messageType(buf, length);
    if (type != 0 && type != kOffer && type != kAck)
        return "";
    ReplyOptions r;
    if (!parseReply(buf, length, r))
        return "";
    if (!leaseAddressUsable(r, fallbackPrefix))
        return "address " + addrText(r.yiaddr);
    if (type != kAck)
        return "";
    if (r.yiaddr != requested)
        return "address " + addrText(r.yiaddr) + " not the requested " + addrText(requested);
    if (!r.serverId)
        return "no server identifier";
    if (r.zeroLease)
        return "lease time 0";
    if (!r.hasLease)
        return "no lease time";
    return "";
}

std::vector<std::string> dropUnusable(ReplyOptions& r, int fallbackPrefix)
{
    std::vector<std::string> dropped;
    if (r.hasMask && unicast4::maskPrefix(r.mask) < 0) {
        dropped.push_back("mask " + addrText(r.mask));
        r.hasMask = false;
        r.prefix = 0;
    }
    const int prefix = leasePrefix(r, fallbackPrefix);
    auto usable = [&](uint32_t a) {
        return unicast4::usableClass(a) && !unicast4::subnetEdge(a, r.yiaddr, prefix);
    };
    // The router is reached on the link: inside the leased subnet, and not
    // the address being leased.
    if (r.hasRouter &&
        (!usable(r.router) || r.router == r.yiaddr ||
         !unicast4::sameSubnet(r.router, r.yiaddr, prefix))) {
        dropped.push_back("router " + addrText(r.router));
        r.hasRouter = false;
        r.router = 0;
    }
    if (r.hasDns) {
        uint32_t kept[2] = {};
        int n = 0;
        const uint32_t given[2] = {r.dns1, r.dns2};
        for (int i = 0; i < 2; ++i) {
            if (i == 1 && given[i] == 0)
                continue;  // one name server only
            if (usable(given[i]))
                kept[n++] = given[i];
            else
                dropped.push_back("dns " + addrText(given[i]));
        }
        r.hasDns = n > 0;
        r.dns1 = kept[0];
        r.dns2 = kept[1];
    }
    const struct {
        const char* name;
        bool* has;
        uint32_t* addr;
    } servers[] = {
        {"ntp", &r.hasNtp, &r.ntp}, {"smtp", &r.hasSmtp, &r.smtp}, {"pop3", &r.hasPop3, &r.pop3}};
    for (const auto& s : servers)
        if (*s.has && !usable(*s.addr)) {
            dropped.push_back(std::string(s.name) + " " + addrText(*s.addr));
            *s.has = false;
            *s.addr = 0;
        }
    return dropped;
}

std::vector<std::string> applyLeaseParams(const ReplyOptions& r)
{
    std::vector<std::string> changed;
    if (r.hasDns) {
        setParam(pk::dns_primary, addrText(r.dns1), changed);
        setParam(pk::dns_secondary, addrText(r.dns2), changed);
    }
    if (r.hasHostName)
        setParam(pk::sys_name, r.hostName, changed);
    if (r.hasDomain)
        setParam(pk::dns_domain, r.domainName, changed);
    if (r.hasNtp)
        setParam(pk::ntp_server, addrText(r.ntp), changed);
    if (r.hasSmtp)
        setParam(pk::smtp_srv, addrText(r.smtp), changed);
    if (r.hasPop3)
        setParam(pk::pop3_srv, addrText(r.pop3), changed);
    return changed;
}

}  // namespace dhcp
