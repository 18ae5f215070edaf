// The simulated board's PHY: link bit from the namespace's carrier, a
// gigabit full-duplex link in the speed registers, overrides from a file.
#include "fileutil.h"
#include "iface.h"
#include "phy_access.h"
#include "sim_net.h"
#include "simboard.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace {
std::mutex g_mutex;
std::vector<SimPhyWrite> g_writes;

struct Override {
    long phy, reg;
    uint16_t value;
};

// The control file's override lines, read again only when the file changes
// (its identity, size and time): a page asks for the link on every view.
struct Overrides {
    bool present = false;
    FileIdentity identity;
    std::vector<Override> lines;
};
std::mutex g_overrideMutex;
Overrides g_overrides;

void readOverrides(const std::string& path, Overrides& o)
{
    o.lines.clear();
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f)
        return;
    char line[128];
    while (std::fgets(line, sizeof line, f)) {
        char a[16], b[16], c[16];
        if (std::sscanf(line, "%15s %15s %15s", a, b, c) != 3)
            continue;
        o.lines.push_back(Override{std::strtol(a, nullptr, 0), std::strtol(b, nullptr, 0),
                                   uint16_t(std::strtoul(c, nullptr, 0))});
    }
    std::fclose(f);
}

// An override line "phy reg value" of the control file, when there is one
// (the last such line counts).
bool overrideOf(int phy, int reg, uint16_t& value)
{
    const std::string path = simPath("phy");
    struct stat st{};
    std::lock_guard<std::mutex> lock(g_overrideMutex);
    Overrides& o = g_overrides;
    if (stat(path.c_str(), &st) != 0) {
        o.present = false;
        o.lines.clear();
        return false;
    }
    // A file changed within the last 2 s may change again within its time
    // stamp's resolution: read it every time.
    const bool recent = std::time(nullptr) - st.st_mtim.tv_sec < 2;
    if (recent || !o.present || !(o.identity == FileIdentity(st))) {
        readOverrides(path, o);
        o.present = true;
        o.identity = FileIdentity(st);
    }
    bool found = false;
    for (const Override& line : o.lines)
        if (line.phy == phy && line.reg == reg) {
            value = line.value;
            found = true;
        }
    return found;
}

// The interface's carrier as the kernel has it this moment (ETHTOOL_GLINK,
// what /sys/class/net/<dev>/carrier shows; a down interface has none).
bool hasCarrier(const char* name)
{
    static const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    if (sock < 0 || !name || std::strlen(name) >= sizeof ifr.ifr_name)
        return false;
    std::strcpy(ifr.ifr_name, name);
    if (ioctl(sock, SIOCGIFFLAGS, &ifr) != 0 || !(ifr.ifr_flags & IFF_UP))
        return false;
    ethtool_value link{};
    link.cmd = ETHTOOL_GLINK;
    ifr.ifr_data = reinterpret_cast<char*>(&link);
    return ioctl(sock, SIOCETHTOOL, &ifr) == 0 && link.data != 0;
}

class SimPhy : public PhyAccess {
public:
    bool read(IFace& iface, int phy, int reg, uint16_t& value) override
    {
        if (overrideOf(phy, reg, value))
            return true;
        switch (reg) {
        case 0:
            value = 0x1140;  // autonegotiation, full duplex, 1000 Mbit/s
            return true;
        case 9:
            value = 0x0300;  // 1000BASE-T full and half advertised
            return true;
        case 10:
            value = 0x0c00;  // the partner's 1000BASE-T full and half
            return true;
        case 17:
            value = hasCarrier(iface.name) ? 0x400 : 0;
            return true;
        default:
            value = 0;
            return true;
        }
    }
    bool write(IFace&, int phy, int reg, uint16_t value) override
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_writes.push_back(SimPhyWrite{phy, reg, value});
        return true;
    }
};
}  // namespace

PhyAccess& simPhyAccess()
{
    static SimPhy phy;
    return phy;
}

std::vector<SimPhyWrite> simPhyWrites()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_writes;
}

void clearSimPhyWrites()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_writes.clear();
}
