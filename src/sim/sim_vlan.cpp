// The simulated board's VLAN devices: a bridge-mode macvlan "<base>.<id>"
// on the base interface, made and deleted with rtnetlink.
#include "applog.h"
#include "sim_net.h"
#include "vlan_ops.h"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
// A netlink request assembled in place.
struct Request {
    // Holds the header, the ifinfomsg and the attributes appended after them, aligned for
    // nlmsghdr.
    alignas(NLMSG_ALIGNTO) char buf[512];
    nlmsghdr* hdr() { return reinterpret_cast<nlmsghdr*>(buf); }

    // The length covers only the ifinfomsg at first. NLM_F_ACK makes the kernel send an
    // NLMSG_ERROR reply even on success, which talk reads.
    explicit Request(uint16_t type, uint16_t flags)
    {
        std::memset(buf, 0, sizeof buf);
        hdr()->nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
        hdr()->nlmsg_type = type;
        hdr()->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
        hdr()->nlmsg_seq = 1;
        ifinfo()->ifi_family = AF_UNSPEC;
    }
    ifinfomsg* ifinfo() { return static_cast<ifinfomsg*>(NLMSG_DATA(hdr())); }
    rtattr* tail() { return reinterpret_cast<rtattr*>(buf + NLMSG_ALIGN(hdr()->nlmsg_len)); }
    // Writes at the aligned end and grows nlmsg_len by the padded size. Example: "macvlan" with
    // len 7 gives rta_len 11, padded to 12.
    rtattr* add(uint16_t type, const void* data, size_t len)
    {
        rtattr* a = tail();
        a->rta_type = type;
        a->rta_len = uint16_t(RTA_LENGTH(len));
        if (len)
            std::memcpy(RTA_DATA(a), data, len);
        hdr()->nlmsg_len = NLMSG_ALIGN(hdr()->nlmsg_len) + RTA_ALIGN(a->rta_len);
        return a;
    }
    // Closes a nested attribute opened with add(type, nullptr, 0).
    void end(rtattr* nest)
    {
        // Sets the nest's length to cover everything added since it opened, so inner nests must
        // end before outer ones.
        nest->rta_len = uint16_t(buf + hdr()->nlmsg_len - reinterpret_cast<char*>(nest));
    }
};

// Sends the request and reads the kernel's acknowledgement: its error.
int talk(Request& req)
{
    // A new socket for each request, closed before returning.
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return errno;
    // A two-second receive timeout; recv failing or timing out gives its errno.
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // Stays EIO if the send fails or no error message arrives.
    int err = EIO;
    if (sendto(fd, req.buf, req.hdr()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0) {
        alignas(NLMSG_ALIGNTO) char reply[4096];
        ssize_t n = recv(fd, reply, sizeof reply, 0);
        if (n < 0)
            err = errno;
        for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(reply); n > 0 && NLMSG_OK(h, size_t(n));
             h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
                // The kernel reports a negative errno, with 0 as the success acknowledgement.
                err = -static_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
                break;
            }
        }
    }
    close(fd);
    return err;
}

class SimVlan : public VlanOps {
public:
    bool add(const char* base, int id) override
    {
        char name[IFNAMSIZ];
        // Example: base "eth0" and id 5 give "eth0.5", truncated to IFNAMSIZ.
        std::snprintf(name, sizeof name, "%s.%d", base ? base : "", id);
        const unsigned link = if_nametoindex(base ? base : "");
        if (link == 0) {
            LOGF_ERROR("sim", kLogStderr, "macvlan base: %s", std::strerror(errno));
            return false;
        }
        // With CREATE|EXCL the kernel refuses a name that already exists.
        Request req(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
        req.add(IFLA_IFNAME, name, std::strlen(name) + 1);
        const uint32_t index = link;
        req.add(IFLA_LINK, &index, sizeof index);
        // LINKINFO nests KIND and DATA, and DATA nests the mode, so data is closed before info.
        rtattr* info = req.add(IFLA_LINKINFO, nullptr, 0);
        req.add(IFLA_INFO_KIND, "macvlan", 7);
        rtattr* data = req.add(IFLA_INFO_DATA, nullptr, 0);
        const uint32_t mode = MACVLAN_MODE_BRIDGE;
        req.add(IFLA_MACVLAN_MODE, &mode, sizeof mode);
        req.end(data);
        req.end(info);
        return report(talk(req), "RTM_NEWLINK");
    }
    bool remove(const char* device) override
    {
        Request req(RTM_DELLINK, 0);
        // Deletes by name; ifi_index stays 0.
        req.add(IFLA_IFNAME, device ? device : "", std::strlen(device ? device : "") + 1);
        return report(talk(req), "RTM_DELLINK");
    }

private:
    // Logs the failure and leaves err in errno for the caller.
    static bool report(int err, const char* what)
    {
        if (err == 0)
            return true;
        errno = err;
        LOGF_ERROR("sim", kLogStderr, "%s: %s", what, std::strerror(errno));
        return false;
    }
};
}  // namespace

VlanOps& simVlanOps()
{
    static SimVlan ops;
    return ops;
}
