#include "slp_message.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {
constexpr size_t kMaxPredicate = 1024;
constexpr size_t kMinPredicate = 17;
constexpr size_t kMaxKeyword = 50;
constexpr size_t kMaxName = 120;

uint16_t be16(const uint8_t* p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Strict dotted IPv4: four numbers 0..255, nothing after them but blanks.
bool parseDotted(const std::string& text, IpAddr& out)
{
    unsigned v[4];
    int used = 0;
    if (std::sscanf(text.c_str(), "%3u.%3u.%3u.%3u%n", &v[0], &v[1], &v[2], &v[3], &used) != 4)
        return false;
    for (unsigned x : v)
        if (x > 255)
            return false;
    for (size_t i = size_t(used); i < text.size(); ++i)
        if (!blank(text[i]))
            return false;
    if (!std::isdigit(static_cast<unsigned char>(text[0])))
        return false;
    out = IpAddr(int(v[0]), int(v[1]), int(v[2]), int(v[3]));
    return true;
}

// "[addr]" or "[addr]/prefix".
bool parseV6(const std::string& text, IpAddr& out, int* prefix)
{
    size_t open = text.find('['), close = text.find(']');
    if (open != 0 || close == std::string::npos)
        return false;
    IpAddr a;
    if (!a.parseBracketed(text.c_str()) || !a.isV6())
        return false;
    std::string rest = text.substr(close + 1);
    while (!rest.empty() && blank(rest.back()))
        rest.pop_back();
    if (rest.empty()) {
        out = a;
        return true;
    }
    if (!prefix || rest[0] != '/' || rest.size() < 2 || rest.size() > 4)
        return false;
    int p = 0;
    for (size_t i = 1; i < rest.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(rest[i])))
            return false;
        p = p * 10 + (rest[i] - '0');
    }
    if (p > 128)
        return false;
    out = a;
    *prefix = p;
    return true;
}

void applyItem(const std::string& item, SlpSettings& out)
{
    size_t i = 0;
    while (i < item.size() && blank(item[i]))
        ++i;
    size_t end = i;
    while (end < item.size() && !blank(item[end]))
        ++end;
    if (end - i > kMaxKeyword)
        return;
    const std::string key = item.substr(i, end - i);
    size_t eq = item.find("==");
    if (eq == std::string::npos)
        return;
    size_t v = eq + 2;
    while (v < item.size() && blank(item[v]))
        ++v;
    const std::string value = item.substr(v);
    auto is = [&](const char* k) { return strcasecmp(key.c_str(), k) == 0; };
    if (is("X-VYR-NAME")) {
        size_t e = 0;
        while (e < value.size() && !blank(value[e]))
            ++e;
        if (e == 0 || e > kMaxName)
            return;
        out.hasName = true;
        out.name = value.substr(0, e);
    } else if (is("X-VYR-IP")) {
        parseDotted(value, out.ip);
    } else if (is("X-VYR-IPMASK")) {
        parseDotted(value, out.mask);
    } else if (is("X-VYR-IPGATE")) {
        parseDotted(value, out.gate);
    } else if (is("X-VYR-IPv6")) {
        int prefix = -1;
        if (parseV6(value, out.ipv6, &prefix))
            out.ipv6Prefix = prefix;
    } else if (is("X-VYR-GATEv6")) {
        parseV6(value, out.gate6, nullptr);
    }
}
}  // namespace

bool parseSlpRequest(const uint8_t* data, size_t length, SlpSettings& out)
{
    out = SlpSettings();
    if (!data || length < 16 || data[0] != 1 || data[1] != 1)
        return false;
    const size_t l = be16(data + 12);
    if (16 + l > length)
        return false;
    const size_t n = be16(data + 14 + l);
    if (n > kMaxPredicate || 16 + l + n > length)
        return false;
    std::string pred(reinterpret_cast<const char*>(data + 16 + l), n);
    // Cut after the last '/'.
    size_t slash = pred.rfind('/');
    if (slash == std::string::npos)
        return false;
    pred.resize(slash + 1);
    if (pred.size() < kMinPredicate)
        return false;
    size_t at = pred.find(kSlpServiceType);
    if (at == std::string::npos)
        return false;
    std::string attrs = pred.substr(at + sizeof kSlpServiceType - 1);
    if (!attrs.empty() && attrs.back() == '/')
        attrs.pop_back();
    size_t start = 0;
    while (start <= attrs.size()) {
        size_t comma = attrs.find(',', start);
        if (comma == std::string::npos)
            comma = attrs.size();
        applyItem(attrs.substr(start, comma - start), out);
        start = comma + 1;
    }
    return true;
}

int slpPrefixOfMask(const IpAddr& mask)
{
    uint32_t m = ntohl(mask.ipv4());
    int n = 0;
    while (n < 32 && (m & (0x80000000u >> n)))
        ++n;
    return n;
}

std::string slpUrl(const IpAddr& local, const SlpIdentity& id, bool limited)
{
    char text[2048];
    std::snprintf(
        text, sizeof text,
        "%s%s;x-vyr-name=%s;x-vyr-mode=prot;x-vyr-ver=%d.%d.%d;x-vyr-nettype=%s;x-vyr-swid=%d;"
        "x-vyr-product=%s;x-vyr-up=%d,%d;x-vyr-ids=%04d%c%c%c%c%08xl%d;x-vyr-project=%04x:%d.%d%s",
        kSlpServiceType, local.text(local.isV6()), id.defaultName.c_str(), int(id.version >> 24),
        int((id.version >> 16) & 0xff), int(id.version & 0xffff), id.wlan ? "WLAN" : "ETHER", 6,
        id.product.c_str(), id.upPort, id.sslPort, 0, 'N', 'Q', 'D', 'F', 0u, 0,
        id.project & 0xffff, int(id.hwMajor), int(id.hwMinor), limited ? ";x-limited-access" : "");
    return text;
}

std::vector<uint8_t> slpReply(const uint8_t* request, const std::string& url)
{
    const size_t urlLen = url.size();
    std::vector<uint8_t> r(20 + urlLen, 0);
    std::memcpy(r.data() + 5, request + 5, 7);  // dialect, language, encoding, transaction id
    const size_t total = 20 + urlLen;
    r[0] = 1;
    r[1] = 2;
    r[2] = uint8_t(total >> 8);
    r[3] = uint8_t(total);
    r[4] = 0;
    r[14] = 0;
    r[15] = 1;
    r[16] = uint8_t(10800 >> 8);
    r[17] = uint8_t(10800 & 0xff);
    r[18] = uint8_t(urlLen >> 8);
    r[19] = uint8_t(urlLen);
    std::memcpy(r.data() + 20, url.data(), urlLen);
    return r;
}
