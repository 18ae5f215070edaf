// HwAddr: MAC address values and their text forms.
#include "hw_addr.h"
#include "ip_addr.h"
#include "product_settings.h"
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cstring>

HwAddr::HwAddr(const uint8_t* six)
{
    std::memcpy(b, six, sizeof b);
}

void HwAddr::copyTo(uint8_t* six) const
{
    std::memcpy(six, b, sizeof b);
}

bool HwAddr::operator==(const HwAddr& o) const
{
    return std::memcmp(b, o.b, sizeof b) == 0;
}

HwAddr HwAddr::fromMulticast(const IpAddr& group)
{
    const uint8_t* g = reinterpret_cast<const uint8_t*>(&group.v4);
    const uint8_t mac[6] = {0x01, 0x00, 0x5e, (uint8_t)(g[1] & 0x7f), g[2], g[3]};
    return HwAddr(mac);
}

HwAddr HwAddr::ofInterface(const char* name)
{
    HwAddr mac;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return mac;
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name ? name : "eth0");
    if (ioctl(fd, SIOCGIFHWADDR, &ifr) == 0)
        std::memcpy(mac.b, ifr.ifr_hwaddr.sa_data, sizeof mac.b);
    close(fd);
    return mac;
}

bool HwAddr::parse(const char* text)
{
    if (!text)
        return false;
    unsigned v[6];
    const char* form = std::strchr(text, '-') ? "%x-%x-%x-%x-%x-%x" : "%x:%x:%x:%x:%x:%x";
    int n = std::sscanf(text, form, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    uint8_t next[6];
    if (n == 6) {
        for (int i = 0; i < 6; ++i)
            next[i] = (uint8_t)v[i];
    } else if (n == 3) {
        std::memcpy(next, kMakerMacPrefix, 3);
        for (int i = 0; i < 3; ++i)
            next[3 + i] = (uint8_t)v[i];
    } else {
        return false;
    }
    bool changed = std::memcmp(b, next, sizeof b) != 0;
    std::memcpy(b, next, sizeof b);
    return changed;
}

const char* HwAddr::text() const
{
    // One buffer per thread: a log line in one task cannot overwrite the
    // text another task is still printing.
    thread_local char buf[18];
    std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
    return buf;
}

int HwAddr::toText(char* buffer) const
{
    return std::snprintf(buffer, 18, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
}

void HwAddr::print(FILE* f) const
{
    char buf[18];
    toText(buf);
    std::fprintf(f, "%s", buf);
}
