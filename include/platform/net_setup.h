// Library: platform.
// Turning the addressing parameters into interface state: the start-up
// address set-up, the IP-VLAN rows, the IPv6 route list of the IPv6 page.
//
// Called from the start-up (setupNetwork), the supplicant task
// (IFace::configure) and after parameter changes (setupIpVlans). Not
// re-entrant for one interface: callers run it from one task at a time.
#pragma once
#include "service_record.h"

#include <cstddef>

class IFace;

// The address set-up's record: its start runs setupNetwork on `pif`, its
// stop takes the access filter's rules and the address aliases away again.
// Its further fields are the steps of the set-up that other services
// provide, filled by init; neutral by default: nothing is started, no
// filter applied or removed.
struct NetworkSetupService : ServiceRecord {
    // The address assignment by ping, while the address is link-local and
    // `ip_auto` is on.
    void (*startPingAssignment)(IFace* iface) = nullptr;
    // The IP/MAC access filter rules.
    void (*applyAccessFilter)() = nullptr;
    void (*removeAccessFilter)() = nullptr;
};
NetworkSetupService& networkSetupService();

// The start-up address set-up of iface: up, resolver file, link-local
// address for an empty `ip_addr`, the address, the link-local or the
// default route, IPv6, the access filter, the IP-VLANs. Returns 0.
int setupNetwork(IFace* iface);

// Brings the alias rows in line with the `ipvlan_*_` parameters; a change
// is announced to every task with pmDoHUp. False when the product has no
// IP-VLANs.
bool setupIpVlans(IFace& iface);

// Variables of a page being answered (name, value).
class PageVars {
public:
    virtual ~PageVars() = default;
    virtual void set(const char* name, const char* value) = 0;
};

// The IPv6 routes of device from /proc/net/ipv6_route (or the given file):
// "Net6_<c>", "Router6_<c>", "PLen6_<c>" per route and the count under the
// three names followed by '#'. Returns the count.
int ipv6RoutesToPage(const char* device, PageVars& request, const char* routeFile = nullptr);

// Zeroes len bytes of buf and sets the first prefix bits. False (buffer
// zero) when prefix needs more than len bytes or is negative.
bool prefixToMask(unsigned char* buf, int prefix, size_t len);
