// Library: net.
// Address questions both discovery responders ask: which local address a
// reply names, whether an idle responder should re-create its sockets, and
// which sources are the appliance itself or on one of its links. Used from
// the responder's own thread only.
#pragma once
#include "ip_addr.h"

#include <cstdint>
#include <string>
#include <vector>

class Connection;
class MCastTask;

// The address a reply through via is sent from: an IPv6 socket's device
// address (global or site first), else the socket's bound or interface
// address. False when there is none.
bool responderLocalAddress(Connection* via, IpAddr& out);

// After an idle receive: true when the sockets are to be re-created, which
// is while `ipv6` is on and the last opening found no global or site IPv6
// address, at most once per 15 s (lastTicks keeps the last time;
// kNeverReopened before the first).
inline constexpr int64_t kNeverReopened = INT64_MIN;
bool responderShouldReopen(const MCastTask& task, int64_t& lastTicks);

// The addresses of every device of the appliance, with their prefixes.
class LocalAddresses {
public:
    // Reads the system's address list again when it is older than maxAgeMs.
    void refresh(int64_t maxAgeMs = 2000);
    // Any address of the appliance (ports and scopes do not count).
    bool isOwn(const IpAddr& a) const;
    // a lies in the subnet of an address of device, or is IPv6 link-local.
    bool onLink(const IpAddr& a, const char* device) const;

    struct Entry {
        IpAddr addr;
        int prefix = 0;
        std::string device;
    };
    std::vector<Entry> entries;

private:
    int64_t readAt_ = -1;
};
