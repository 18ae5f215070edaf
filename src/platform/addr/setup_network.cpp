// The address set-up of an interface at start-up and on re-configuration.
#include "applog.h"
#include "iface.h"
#include "ip_addr.h"
#include "net_setup.h"
#include "param_access.h"
#include "product_features.h"
#include "resolvconf.h"

#include <net/if.h>
#include <cstdio>

namespace {
void printZeroConf(const IpAddr& addr)
{
    LOGF_INFO("addr", kLogConsole | kLogUnlimited,
              "### ZeroConf IP:%s setup linklocal configuration ###", addr.text());
}

// The default route through `ip_router` when it is set.
void routeThroughRouter(IFace* iface, const IpAddr& addr)
{
    IpAddr router = paramAddr(pk::ip_router);
    // The route is installed only for a set IPv4 router. Otherwise nothing changes and nothing is
    // logged.
    if (router.family != AF_INET || !router.isSet())
        return;
    router.setDefaultRoute(iface, true);
    LOGF_INFO("addr", kLogConsole | kLogUnlimited, "### Non Zeronf IP:%s setup default Gate:%s ###",
              addr.text(), router.text());
}
}  // namespace

NetworkSetupService& networkSetupService()
{
    // The record is built on the first call. Its start step runs setupNetwork on pif. Its end step
    // removes the access filter first, through the optional hook, and then the aliases.
    static NetworkSetupService record = makeServiceRecord<NetworkSetupService>(
        "network set-up",
        [] {
            setupNetwork(pif);
            return true;
        },
        nullptr, nullptr,
        [] {
            // After the tasks ended: the filter's rules, the USB ports'
            // address aliases and the base's.
            if (networkSetupService().removeAccessFilter)
                networkSetupService().removeAccessFilter();
            if (featureACCCTRL())
                pif->removeAllAliases();
        });
    return record;
}

// This returns false unless the interface's current address is IPv4 link-local. The default route
// it adds goes through an unset address, so every destination counts as on-link.
bool IFace::linkLocalRoute()
{
    IpAddr current(false);
    if (!getAddress(current) || !current.isLinkLocal4())
        return false;
    // Every destination is on the link.
    IpAddr none(false);
    return none.setDefaultRoute(this, true);
}

int setupNetwork(IFace* iface)
{
    if (!iface)
        return 0;
    iface->bringUp();
    writeResolvConf();
    IpAddr addr = paramAddr(pk::ip_addr);
    // The address is fresh when the parameter holds no set IPv4 address. Only then is a link-local
    // address derived, and it is assigned with the "zconf" label.
    const bool fresh = addr.family != AF_INET || !addr.isSet();
    if (fresh)
        addr.makeLinkLocal(iface);
    addr.assign(iface, fresh ? "zconf" : nullptr, fresh);
    // The test comes after assign, so a configured address inside 169.254/16 also takes the
    // link-local path.
    if (addr.isLinkLocal4()) {
        iface->linkLocalRoute();
        printZeroConf(addr);
        // Ping assignment starts only when ip_auto is on and a handler is registered.
        if (paramOn(pk::ip_auto) && networkSetupService().startPingAssignment)
            networkSetupService().startPingAssignment(iface);
    } else {
        routeThroughRouter(iface, addr);
    }
    iface->enableIpv6(paramOn(pk::ipv6));
    // Each hook is optional; a null one is skipped.
    if (networkSetupService().applyAccessFilter)
        networkSetupService().applyAccessFilter();
    if (featureIPVLAN())
        setupIpVlans(*iface);
    return 0;
}

// Unlike setupNetwork, this assigns no address and derives none. It cycles the link and redoes the
// routing for the address held in the parameter. It returns false only when the flags cannot be
// read.
bool IFace::configure()
{
    int flags = 0;
    if (!getFlags(flags))
        return false;
    // Both flag writes start from the single value read above, and their results are not checked.
    setFlags(flags & ~IFF_UP);
    setFlags(flags | IFF_UP);
    const IpAddr addr = paramAddr(pk::ip_addr);
    if (addr.isLinkLocal4()) {
        linkLocalRoute();
        printZeroConf(addr);
    } else {
        routeThroughRouter(this, addr);
    }
    // IPv6 is only switched on here, never off.
    if (paramOn(pk::ipv6))
        enableIpv6(true);
    if (featureACCCTRL())
        setupIpVlans(*this);
    return true;
}
