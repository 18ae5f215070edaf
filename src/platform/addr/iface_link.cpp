// The link of an interface: PHY registers, link state and link text by the
// product's wiring, and the speed question of the USB server.
#include "catalogue.h"
#include "fileutil.h"
#include "iface.h"
#include "param_access.h"
#include "paths.h"
#include "phy_access.h"
#include "product.h"

#include <sched.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

pthread_mutex_t miiLock = PTHREAD_MUTEX_INITIALIZER;
bool (*g_wifiStatus)(std::string& status) = nullptr;

namespace {
constexpr uint16_t kRealTimeLink = 0x400;  // register 17
constexpr int kRegControl = 0, kRegGbControl = 9, kRegGbStatus = 10, kRegPhyStatus = 17;
constexpr int kRegMmdControl = 13, kRegMmdData = 14;

const char kBondSlaveFile[] = "/sys/devices/virtual/net/eth0/bonding/active_slave";
const char kPhyDir[] = "/sys/devices/platform/soc/soc:internal-regs/f1072004.mdio/mdio_bus/f1072004.mdio-mii/";

// The lock is taken by polling so that a waiter never sleeps on it while
// the holder is stuck in a slow register read.
class MiiGuard {
public:
    MiiGuard()
    {
        while (pthread_mutex_trylock(&miiLock) != 0)
            sched_yield();
    }
    ~MiiGuard() { pthread_mutex_unlock(&miiLock); }
    MiiGuard(const MiiGuard&) = delete;
    MiiGuard& operator=(const MiiGuard&) = delete;
};

bool model(uint32_t id) { return product_params.hw_project == id; }

// "1" in the first line of a carrier file.
bool carrier(const char* path)
{
    char line[8];
    return readFirstLine(line, sizeof line, path) && line[0] == '1';
}

bool portCarrier(int n)
{
    char path[64];
    std::snprintf(path, sizeof path, "%s%d/carrier", "/sys/class/net/s_eth", n);
    return carrier(path);
}

// The first line without its line feed; false when unreadable.
bool firstLine(char* buf, size_t size, const std::string& path)
{
    if (!readFirstLine(buf, size, path.c_str()))
        return false;
    buf[std::strcspn(buf, "\r\n")] = 0;
    return true;
}

bool wifiProduct()
{
    return productHas(ModelFeature::Wifi);
}

// The value of "key=" in a supplicant status text; false when absent.
bool statusField(const std::string& status, const char* key, std::string& value)
{
    const size_t klen = std::strlen(key);
    size_t pos = 0;
    while (pos < status.size()) {
        size_t end = status.find('\n', pos);
        if (end == std::string::npos)
            end = status.size();
        if (end - pos >= klen && status.compare(pos, klen, key) == 0) {
            value = status.substr(pos + klen, end - pos - klen);
            return true;
        }
        pos = end + 1;
    }
    return false;
}

int channelOf(int freq)
{
    if (freq == 2484)
        return 14;
    if (freq < 4700)
        return (freq - 2407) / 5;
    return (freq - 5000) / 5;
}

// Step of the Wi-Fi products: SSID, band, channel and frequency.
int wifiText(char* buf, size_t size)
{
    std::string status, ssid, freqText;
    if (!g_wifiStatus || !g_wifiStatus(status) || !statusField(status, "ssid=", ssid))
        return 0;
    if (ssid.size() >= size)
        return 0;
    std::memcpy(buf, ssid.data(), ssid.size());
    buf[ssid.size()] = 0;
    size_t len = ssid.size();
    if (statusField(status, "freq=", freqText)) {
        const int freq = std::atoi(freqText.c_str());
        std::snprintf(buf + len, size - len, " %s [%d/%d]", freq < 4700 ? "2.4GHz" : "5GHz", channelOf(freq), freq);
    }
    return int(std::strlen(buf));
}

// Model 295 hardware 1: the PHY driver's own speed/duplex file; 0 when it
// gives no text, -1 when the isolate file cannot be read.
int vendorPhyText(char* buf, size_t size)
{
    char isolate[64], sd[64];
    if (!firstLine(isolate, sizeof isolate, sysPath(std::string(kPhyDir) + "f1072004.mdio-mii:00/vyr_phy_isolate")))
        return -1;
    const char* phy = std::strcmp(isolate, "0") != 0 ? "f1072004.mdio-mii:04" : "f1072004.mdio-mii:00";
    if (!firstLine(sd, sizeof sd, sysPath(std::string(kPhyDir) + phy + "/vyr_phy_speed_duplex")))
        return 0;
    int speed = 0, duplex = 0;
    if (std::sscanf(sd, "%9d/%9d", &speed, &duplex) != 2)
        return 0;
    std::snprintf(buf, size, "%dMbit%s", speed, duplex ? " full duplex" : " half duplex");
    return int(std::strlen(buf));
}

// The interface's sysfs: operstate, and speed and duplex when up.
int sysfsText(const char* ifname, char* buf, size_t size)
{
    const std::string dir = std::string("/sys/class/net/") + ifname + "/";
    char state[64];
    if (!firstLine(state, sizeof state, dir + "operstate"))
        return 0;
    std::snprintf(buf, size, "%s", getmuText(state));
    if (std::strcmp(state, "up") != 0)
        return int(std::strlen(buf));
    long speed = 0;
    if (readIntFile(&speed, (dir + "speed").c_str(), false)) {
        std::snprintf(buf, size, "%dMbit", int(speed));
        char duplex[32];
        if (firstLine(duplex, sizeof duplex, dir + "duplex")) {
            const size_t len = std::strlen(buf);
            std::snprintf(buf + len, size - len, " %s duplex", duplex);
        }
    }
    return int(std::strlen(buf));
}
}  // namespace

int activeBondSlave()
{
    char line[64];
    if (!firstLine(line, sizeof line, sysPath(kBondSlaveFile)) || !line[0])
        return -1;
    const char last = line[std::strlen(line) - 1];
    return last >= '0' && last <= '9' ? last - '0' : -1;
}

bool IFace::miiAccess(bool write, int reg, uint16_t& value)
{
    const int phy = int(product_params.phy0_addr);
    return write ? phyAccess().write(*this, phy, reg, value) : phyAccess().read(*this, phy, reg, value);
}

bool IFace::mmdAccess(int devad, int address, bool write, uint16_t& value)
{
    uint16_t v = uint16_t(devad);
    if (!miiAccess(true, kRegMmdControl, v))
        return false;
    v = uint16_t(address);
    if (!miiAccess(true, kRegMmdData, v))
        return false;
    v = uint16_t(devad | 0x4000);
    if (!miiAccess(true, kRegMmdControl, v))
        return false;
    return miiAccess(write, kRegMmdData, value);
}

bool IFace::miiLoopbackToggle()
{
    uint16_t first = 0, v = 0, back = 0;
    if (!miiAccess(false, kRegControl, first))
        return false;
    v = first ^ 0x4000;
    if (!miiAccess(true, kRegControl, v) || !miiAccess(false, kRegControl, back))
        return false;
    v = back ^ 0x4000;
    miiAccess(true, kRegControl, v);
    return back != first;
}

bool IFace::miiSpeedDuplex(int phy, int& speed, bool& full)
{
    uint16_t control = 0, gbControl = 0, gbStatus = 0;
    {
        MiiGuard guard;
        if (!phyAccess().read(*this, phy, kRegControl, control) ||
            !phyAccess().read(*this, phy, kRegGbControl, gbControl) ||
            !phyAccess().read(*this, phy, kRegGbStatus, gbStatus))
            return false;
    }
    if ((gbControl & 0x300) & (gbStatus >> 2)) {
        speed = 1000;
        full = gbControl & 0x200;
    } else {
        speed = (control & 0x2000) ? 100 : 10;
        full = control & 0x100;
    }
    return true;
}

bool IFace::linkFasterThanGigabit(int& speed)
{
    speed = 1000;
    if (!model(307))
        return false;
    long s = 0;
    char path[64];
    std::snprintf(path, sizeof path, "/sys/class/net/%s/speed", name ? name : "");
    if (readIntFile(&s, path, false))
        speed = int(s);
    return speed > 1000;
}

namespace {

unsigned long long monotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (unsigned long long)now.tv_sec * 1000ULL + (unsigned long long)now.tv_nsec / 1000000ULL +
        1;
}

}  // namespace

bool IFace::recentLinkState(unsigned* flagsOut)
{
    const unsigned long long last = lastLink.load(std::memory_order_acquire);
    if (last != 0 && monotonicMs() - (last >> 9) < (unsigned long long)kLinkStateAgeMs) {
        if (flagsOut)
            *flagsOut = unsigned(last & 0xff);
        return (last & 0x100) != 0;
    }
    return linkState(flagsOut);
}

bool IFace::linkState(unsigned* flagsOut)
{
    unsigned out = 0;
    const bool up = readLinkState(&out);
    if (flagsOut)
        *flagsOut = out;
    lastLink.store((monotonicMs() << 9) | (up ? 0x100ULL : 0) | (out & 0xff),
                   std::memory_order_release);
    return up;
}

bool IFace::readLinkState(unsigned* flagsOut)
{
    unsigned flags = 0;
    if (flagsOut)
        *flagsOut = 0;
    if (model(283))
        return true;
    if ((model(294) || model(295)) && product_params.hw_major == 2) {
        // Two Ethernet ports joined by bonding.
        if (model(294)) {
            flags = carrier("/sys/class/net/eth0/carrier") ? 1 : 0;
        } else {
            const int slave = activeBondSlave();
            bool stop = false;
            if (slave == 0) {
                flags = 1;
            } else {
                flags = portCarrier(0) ? 2 : 0;
                if (slave == 1) {
                    flags |= 0x10;
                    stop = true;
                }
            }
            if (!stop && portCarrier(1))
                flags |= 0x20;
        }
    } else {
        MiiGuard guard;
        uint16_t v = 0;
        if (!phyAccess().read(*this, int(product_params.phy0_addr), kRegPhyStatus, v))
            return false;
        if (v & kRealTimeLink)
            flags = 0x10;
        if (model(295)) {
            if (!phyAccess().read(*this, 0, kRegPhyStatus, v))
                return false;
            if (v & kRealTimeLink)
                flags |= 1;
        }
    }
    if (flagsOut)
        *flagsOut = flags;
    return flags != 0;
}

int IFace::linkText(unsigned flags, char* buf, size_t size)
{
    if (!buf || size == 0)
        return 0;
    buf[0] = 0;
    if (wifiProduct() && paramOn(pk::wifi))
        return wifiText(buf, size);
    const bool vendor295 = model(295) && product_params.hw_major == 1;
    if (vendor295) {
        int n = vendorPhyText(buf, size);
        if (n < 0) {
            buf[0] = 0;
            return 0;
        }
        if (n > 0)
            return n;
    }
    if (model(278) || (vendor295 && (flags & 1))) {
        int speed = 0;
        bool full = false;
        if (!miiSpeedDuplex(0, speed, full))
            return 0;
        std::snprintf(buf, size, "%dMbit %s duplex", speed, full ? "full" : "half");
        return int(std::strlen(buf));
    }
    return sysfsText(name ? name : "", buf, size);
}
