// The simulated board's PHY: link bit from the namespace's carrier, a
// gigabit full-duplex link in the speed registers, overrides from a file.
#include "fileutil.h"
#include "iface.h"
#include "phy_access.h"
#include "sim_net.h"
#include "simboard.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {
std::mutex g_mutex;
std::vector<SimPhyWrite> g_writes;

// An override line "phy reg value" of the control file, when there is one.
bool overrideOf(int phy, int reg, uint16_t& value)
{
    FILE* f = std::fopen(simPath("phy").c_str(), "re");
    if (!f)
        return false;
    bool found = false;
    char line[128];
    while (std::fgets(line, sizeof line, f)) {
        char a[16], b[16], c[16];
        if (std::sscanf(line, "%15s %15s %15s", a, b, c) != 3)
            continue;
        if (std::strtol(a, nullptr, 0) == phy && std::strtol(b, nullptr, 0) == reg) {
            value = uint16_t(std::strtoul(c, nullptr, 0));
            found = true;
        }
    }
    std::fclose(f);
    return found;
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
        case 17: {
            char path[96], line[8];
            std::snprintf(path, sizeof path, "/sys/class/net/%s/carrier", iface.name ? iface.name : "");
            // A down interface refuses the read: no link.
            value = readFirstLine(line, sizeof line, path) && line[0] == '1' ? 0x400 : 0;
            return true;
        }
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
