// The SLP responder task.
#include "applog.h"
#include "slp.h"
#include "commit_result.h"
#include "slp_message.h"
#include "responder_addrs.h"

#include "connection.h"
#include "iface.h"
#include "iobuffer.h"
#include "moni.h"
#include "param_access.h"
#include "ptable.h"
#include "paramdefs.h"
#include "product.h"
#include "shutdown.h"
#include "service_ports.h"
#include "ticks.h"
#include "version.h"

#include <sched.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <cerrno>

namespace {
constexpr int kSlpPort = 427;
constexpr int64_t kReceiveTicks = 1500;
constexpr int kNetworkTypeWlan = 3;

SlpIdentity identity()
{
    SlpIdentity id;
    id.defaultName = product_params.default_name;
    id.version = NqzpSystemParams::sys_version;
    id.wlan = product_params.network_type == kNetworkTypeWlan;
    id.product = product_params.product_name;
    id.upPort = paramOn(pk::dsv_sec) ? 0 : int(paramInt(pk::dsv_port));
    id.sslPort = int(paramInt(pk::dsv_sslport));
    id.project = product_params.hw_project;
    id.hwMajor = product_params.hw_major;
    id.hwMinor = product_params.hw_minor;
    return id;
}

// True when a request from sender, received on dev (by a group socket
// when group), may be answered: the sender lies in a subnet of dev or is
// IPv6 link-local; or dev has only its link-local IPv4 address (local, the
// address answered from) and the request came to an IPv4 group: such a
// device is set up by a tool on the link whose address lies in another
// subnet, and the answer to a group request is never routed (SO_DONTROUTE).
bool senderOnLink(const LocalAddresses& own, const IpAddr& sender, const char* dev, bool group,
                  const IpAddr& local)
{
    if (own.onLink(sender, dev))
        return true;
    return group && sender.family == AF_INET && local.isLinkLocal4();
}

void logChange(const IpAddr& from, const char* what, const char* value)
{
    if (moniEnabled(MONI_PAR))
        LOGF_INFO("net", kLogMoni | MONI_PAR, "SLP request from %s: %s set to %s.", from.text(),
                  what, value);
}
}  // namespace

SLP::SLP(IFace* i)
    : MCastTask("SLP", kSlpPort, &slpGroupV6, &slpGroupV4, &allHostsGroupV4, &slpDaGroupV4),
      iface(i)
{
}

bool SLP::answerServiceRequest(Connection* conn, const uint8_t* msg, int length,
                               const IpAddr& local)
{
    if (!conn || !msg || length <= 0)
        return false;
    SlpSettings set;
    if (!parseSlpRequest(msg, size_t(length), set))
        return false;
    const IpAddr sender = conn->peer;
    bool limited = false, changed4 = false, changed6 = false;
    if (set.hasName) {
        if (strcasecmp(set.name.c_str(), product_params.default_name) != 0)
            return false;
        // Only a device that has no configuration of its own yet takes one
        // from the network.
        const IpAddr current = paramAddr(pk::ip_addr);
        const bool unconfigured = current.isLinkLocal4();
        if (set.ipv6.isV6()) {
            const IpAddr have = paramAddr(pk::ipv6_addr);
            if (!(set.ipv6 == have)) {
                if (have.isSet() || !unconfigured) {
                    limited = true;
                } else {
                    paramSet(pk::ipv6_addr, set.ipv6.text());
                    if (set.ipv6Prefix >= 0)
                        paramSet(pk::ipv6_pfxlen, std::to_string(set.ipv6Prefix).c_str());
                    paramSet(pk::ipv6_auto, "off");
                    logChange(sender, "ipv6_addr", set.ipv6.text());
                    changed6 = true;
                }
            }
        }
        if (set.ip.isSet() && !(set.ip == current)) {
            if (!unconfigured) {
                limited = true;
            } else {
                changed4 = true;
            }
        }
    }
    // The reply names the address the request came in on, before a change.
    const std::vector<uint8_t> reply = slpReply(msg, slpUrl(local, identity(), limited));
    if (changed4 || changed6) {
        if (changed4) {
            const int prefix = set.mask.isSet() ? slpPrefixOfMask(set.mask) : 0;
            if (set.mask.isSet())
                paramSet(pk::ip_pfxlen, std::to_string(prefix).c_str());
            set.ip.assign(iface, "slp", true);
            iface->setPrefixLength(prefix);
            logChange(sender, "ip_addr", set.ip.text());
        }
        if (set.gate6.isV6()) {
            paramSet(pk::ipv6_router, set.gate6.text());
            logChange(sender, "ipv6_router", set.gate6.text());
        }
        if (set.gate.isSet() && !set.gate.isV6()) {
            set.gate.setDefaultRoute(iface, true);
            logChange(sender, "ip_router", set.gate.text());
        }
        commitParameters(CommitPolicy::RebootOnMark);
    }
    return conn->sendDatagram(reinterpret_cast<const char*>(reply.data()), int(reply.size()),
                              true) == int(reply.size());
}

void SLP::run()
{
    if (!iface || !openSockets(iface, true))
        return;
    ioBuffer buf;
    LocalAddresses own;
    for (;;) {
        Connection *from = nullptr, *via = nullptr;
        const int n = receive(buf, kReceiveTicks, from, via);
        if (reopened)
            reopened = 0;
        if (n <= 0 || !from || !via) {
            if (n < 0 && from)
                LOGF_ERROR("net", kLogStderr, "SlpIN: %s", std::strerror(errno));
            if (responderShouldReopen(*this, lastReopenTicks_)) {
                ++idleReopens;
                post(&pmReload);
            }
            sched_yield();
            continue;
        }
        IpAddr local;
        responderLocalAddress(via, local);
        const uint8_t* msg = reinterpret_cast<const uint8_t*>(buf.data);
        bool group = false;
        for (const auto& row : sockets)
            for (int s = 1; s < kSlots; ++s)
                if (row[s] == from)
                    group = true;
        const IpAddr sender = from->peer;
        const int64_t now = monotonicMs();
        own.refresh();
        char dev[16];
        deviceName(iface, from->vlanId, dev);
        if (!senderOnLink(own, sender, dev, group, local) || !answerLimit.mayAnswer(sender, now)) {
            // Never an answer to a source off our links, and one per
            // window to a source: no reflection towards a forged address.
            sched_yield();
            continue;
        }
        bool sent = false;
        if (group) {
            via->peer = sender;
            via->setDontRoute();
            if (msg[0] == 1)
                sent = answerServiceRequest(via, msg, n, local);
            int off = 0;
            setsockopt(via->fd, SOL_SOCKET, SO_DONTROUTE, &off, sizeof off);
        } else if (n >= 2 && msg[0] == 1 && msg[1] == 1) {
            sent = answerServiceRequest(via, msg, n, local);
        }
        if (sent)
            answerLimit.answered(sender, now);
        sched_yield();
    }
}
