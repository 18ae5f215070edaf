// Physical USB ports by product: which bus and devpath lead to which port.
#include "hotplug.h"
#include "product.h"
#include <cstdlib>
#include <cstring>

namespace {
struct Where {
    int hw, bus, l0, l1, l2;
    bool pci;  // the sysfs path runs through a PCI controller
};

constexpr int kNone = -1;
constexpr int kMaxPorts = 20;

int busPair(const Where& w)  // 1 for bus 1 and 2, 2 for bus 3 and 4
{
    return w.bus == 1 || w.bus == 2 ? 1 : w.bus == 3 || w.bus == 4 ? 2 : kNone;
}
bool lowBus(const Where& w) { return w.bus == 1 || w.bus == 2; }

int rule271(const Where& w) { return w.l1 < 3 ? w.l1 : kNone; }
int rule278(const Where& w) { return 5 * w.l0 + w.l1 - 5; }
int rule282(const Where& w) { return w.l1 > 6 ? w.l2 + 6 : w.l1; }
int rule288(const Where& w) { return lowBus(w) && w.l1 < 4 ? w.l1 : kNone; }
int rule294(const Where& w)
{
    if (w.l1 >= 5)
        return kNone;
    return lowBus(w) ? w.l1 : w.bus == 3 ? w.l1 + 4 : kNone;
}
int rule295(const Where& w)
{
    if (w.l1 >= 8)
        return kNone;
    if (lowBus(w))
        return w.l1;
    if (w.bus == 3)
        return w.l1 < 6 ? w.l1 + 5 : 5 * w.l1 + w.l2 - 20;
    return kNone;
}
int rule296(const Where& w) { return lowBus(w) ? w.l0 : kNone; }
int ruleL0(const Where& w) { return w.l0; }
int rule303(const Where& w)
{
    if (w.hw == 4)
        return lowBus(w) ? 1 : kNone;
    return w.bus == 2 || w.bus == 3 ? 1 : kNone;
}
int rule305(const Where& w)
{
    if (w.hw == 3)
        return busPair(w);
    if (w.pci)
        return w.hw < 4 || w.l0 == 1 ? 2 : 1;
    return w.bus == 1 ? kNone : 1;
}
int rule307(const Where& w) { return lowBus(w) ? w.l1 : kNone; }

struct PortRule {
    int model;
    int (*port)(const Where&);
};

const PortRule kPortRules[] = {
    {271, rule271},  {283, rule271},  {278, rule278},  {282, rule282},   {287, busPair},
    {315, busPair},  {288, rule288},  {294, rule294},  {295, rule295},   {296, rule296},
    {297, ruleL0},   {298, ruleL0},   {302, ruleL0},   {314, ruleL0},    {317, ruleL0},
    {303, rule303},  {304, rule303},  {305, rule305},  {306, rule305},   {1000, rule305},
    {1001, rule305}, {307, rule307},
};

// The sysfs path of a device on the simulated host controller.
constexpr const char* kSimSysfs = "/sys/devices/simhcd";
}  // namespace

void devpathNumbers(const char* devpath, int* l0, int* l1, int* l2)
{
    int* out[3] = {l0, l1, l2};
    for (int* o : out)
        *o = 0;
    const char* p = devpath ? devpath : "";
    for (int i = 0; i < 3; ++i) {
        if (*p < '0' || *p > '9')
            break;
        int n = 0;
        while (*p >= '0' && *p <= '9') {
            if (n < 100000)
                n = n * 10 + (*p - '0');
            ++p;
        }
        *out[i] = n;
        if (!*p)
            break;
        ++p;  // the separator
    }
}

int physicalPort(int productId, int hwMajor, int bus, int l0, int l1, int l2, const char* sysfsPath,
                 int portCount)
{
    Where w{hwMajor, bus, l0, l1, l2, sysfsPath && std::strstr(sysfsPath, "pci") != nullptr};
    for (const PortRule& r : kPortRules) {
        if (r.model != productId)
            continue;
        int port = r.port(w);
        int last = portCount < kMaxPorts ? portCount : kMaxPorts;
        return port >= 1 && port <= last ? port : kNone;
    }
    return kNone;
}

bool placeOnPort(int port, int* bus, std::string* devpath)
{
    const ProductParams& pp = product_params;
    for (int b = 1; b <= 4; ++b)
        for (int depth = 1; depth <= 3; ++depth)
            for (int a = 1; a <= 9; ++a)
                for (int c = 1; c <= (depth > 1 ? 9 : 1); ++c)
                    for (int e = 1; e <= (depth > 2 ? 9 : 1); ++e) {
                        int l1 = depth > 1 ? c : 0, l2 = depth > 2 ? e : 0;
                        if (physicalPort(int(pp.hw_project), int(pp.hw_major), b, a, l1, l2,
                                         kSimSysfs, int(pp.usb_ports_phy)) != port)
                            continue;
                        *bus = b;
                        *devpath = std::to_string(a);
                        if (depth > 1)
                            *devpath += "." + std::to_string(c);
                        if (depth > 2)
                            *devpath += "." + std::to_string(e);
                        return true;
                    }
    return false;
}
