// VLAN devices through the kernel's SIOCSIFVLAN, and the seam in use.
#include "applog.h"
#include "vlan_ops.h"

#include <linux/if_vlan.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstring>

namespace {
// Each request opens a short-lived datagram socket only to carry the ioctl, and closes it on every
// path. A failure to open the socket is logged the same way as a failed ioctl, through errno.
bool vlanRequest(vlan_ioctl_args& req)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && ioctl(fd, SIOCSIFVLAN, &req) == 0;
    if (!ok)
        LOGF_ERROR("addr", kLogStderr, "ioctl(SIOCSIFVLAN): %s", std::strerror(errno));
    if (fd >= 0)
        close(fd);
    return ok;
}

class KernelVlan : public VlanOps {
public:
    bool add(const char* base, int id) override
    {
        vlan_ioctl_args req{};
        req.cmd = ADD_VLAN_CMD;
        // A null base becomes an empty name. A longer name is cut to fit device1.
        std::snprintf(req.device1, sizeof req.device1, "%s", base ? base : "");
        // The id is passed on as given; no range is checked here.
        req.u.VID = id;
        return vlanRequest(req);
    }
    bool remove(const char* device) override
    {
        vlan_ioctl_args req{};
        // Deletion names the VLAN device itself, not a base and an id.
        req.cmd = DEL_VLAN_CMD;
        std::snprintf(req.device1, sizeof req.device1, "%s", device ? device : "");
        return vlanRequest(req);
    }
};

// Null selects the kernel implementation.
std::atomic<VlanOps*> g_vlan{nullptr};
}  // namespace

VlanOps& kernelVlanOps()
{
    static KernelVlan ops;
    return ops;
}

VlanOps& vlanOps()
{
    VlanOps* p = g_vlan.load();
    return p ? *p : kernelVlanOps();
}

void setVlanOps(VlanOps* ops) { g_vlan.store(ops); }
