// PHY registers through the kernel's MII requests, and the seam in use.
#include "phy_access.h"
#include "iface.h"

#include <linux/mii.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace {
// KernelPhy reaches PHY registers through the MII ioctls on the interface's own descriptor,
// iface.fd. Each call builds a fresh ifreq through prepare, so no request state is kept between
// calls.
class KernelPhy : public PhyAccess {
public:
    bool read(IFace& iface, int phy, int reg, uint16_t& value) override
    {
        ifreq ifr{};
        mii_ioctl_data* mii = prepare(ifr, iface, phy, reg);
        if (ioctl(iface.fd, SIOCGMIIREG, &ifr) < 0)
            return false;
        // val_out is read only after the ioctl has succeeded. On failure the caller's value stays
        // as it was.
        value = mii->val_out;
        return true;
    }
    bool write(IFace& iface, int phy, int reg, uint16_t value) override
    {
        ifreq ifr{};
        mii_ioctl_data* mii = prepare(ifr, iface, phy, reg);
        mii->val_in = value;
        return ioctl(iface.fd, SIOCSMIIREG, &ifr) == 0;
    }

private:
    static mii_ioctl_data* prepare(ifreq& ifr, IFace& iface, int phy, int reg)
    {
        // A null name becomes an empty string. snprintf cuts a longer name to IFNAMSIZ-1
        // characters and always ends it with a terminator.
        std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", iface.name ? iface.name : "");
        // The request's data lives inside the ifreq itself.
        auto* mii = reinterpret_cast<mii_ioctl_data*>(&ifr.ifr_ifru);
        mii->phy_id = uint16_t(phy);
        mii->reg_num = uint16_t(reg);
        return mii;
    }
};

// Null selects the kernel implementation, so setPhyAccess(nullptr) switches back to the real
// ioctls.
std::atomic<PhyAccess*> g_phy{nullptr};
}  // namespace

PhyAccess& kernelPhyAccess()
{
    // The object is built on first use and shared by every caller.
    static KernelPhy phy;
    return phy;
}

PhyAccess& phyAccess()
{
    PhyAccess* p = g_phy.load();
    return p ? *p : kernelPhyAccess();
}

void setPhyAccess(PhyAccess* access) { g_phy.store(access); }
