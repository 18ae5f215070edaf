// The address aliases of an interface: one VLAN device (or label) per USB
// port with its own address, prefix and router, and the management VLAN.
#include "iface.h"
#include "mgmt_vlan.h"
#include "net_setup.h"
#include "param_access.h"
#include "product_features.h"
#include "task.h"

#include <string>

bool IFace::removeAlias(int n)
{
    if (n < 0 || n >= aliasCount() || aliases[n].prefix < 0)
        return false;
    AliasRow& row = aliases[n];
    const std::string dev = aliasName(row.vlanId, row.aliasNo);
    setDown(dev.c_str());
    if (row.vlanId >= 0 && row.aliasNo == -1)
        removeVlan(dev.c_str());
    row.prefix = -1;
    return true;
}

void IFace::removeAllAliases()
{
    for (int n = 0; n < aliasCount(); ++n)
        removeAlias(n);
}

bool IFace::configureAlias(int n, const IpAddr& address, int prefix, const IpAddr& gateway, int vlanId)
{
    if (n < 0 || n >= aliasCount())
        return false;
    AliasRow& row = aliases[n];
    if (row.address == address && row.prefix == prefix && row.gateway == gateway && row.vlanId == vlanId)
        return false;
    removeAlias(n);
    // The first row on a VLAN owns its device; later rows on it, and rows
    // without a VLAN, become numbered labels.
    int aliasNo = vlanId >= 0 ? -1 : 0;
    for (int m = 0; m < aliasCount(); ++m)
        if (m != n && aliases[m].prefix >= 0 && aliases[m].vlanId == vlanId)
            ++aliasNo;
    row.vlanId = vlanId;
    row.aliasNo = aliasNo;
    row.address = address;
    row.prefix = prefix;
    row.gateway = gateway;
    const std::string dev = aliasName(vlanId, aliasNo);
    // A new device takes autoconfiguration as the parameter says before it
    // comes up, whatever the row's address family: an IPv4 row's device
    // would otherwise pick up addresses from router advertisements.
    if (vlanId >= 0 && aliasNo == -1) {
        addVlan(vlanId);
        setIpv6Autoconf(paramOn(pk::ipv6_auto), dev.c_str());
        bringUp(dev.c_str());
    }
    if (address.isV6()) {
        setIpv6Autoconf(paramOn(pk::ipv6_auto), dev.c_str());
        if (!setIpv6Address(true, address, prefix, dev.c_str()))
            return false;
        // The row changed whatever becomes of its routes: an on-link route
        // that another row (or this row before) already made is no failure.
        if (gateway.isSet()) {
            setIpv6Route(true, gateway, prefix);
            // The row's own default route, on its device.
            setIpv6Gateway(gateway, kIpv6VlanGatewayMetric, dev.c_str());
        }
        return true;
    }
    setAddress(address, dev.c_str());
    setPrefixLength(prefix, dev.c_str());
    addDefaultRoute(unsetV4, IpAddr(gateway.ipv4()), unsetV4, dev.c_str());
    return true;
}

bool setupIpVlans(IFace& iface)
{
    if (!featureIPVLAN())
        return false;
    const int rows = IFace::aliasCount();
    bool changed = false;
    bool wanted[IFace::kAliasRows] = {};
    for (int row = 0; row < rows; ++row) {
        wanted[row] = paramExists(pk::ipvlan_on_, row + 1) && paramOn(pk::ipvlan_on_, row + 1);
        if (!wanted[row] && iface.removeAlias(row))
            changed = true;
    }
    for (int row = 0; row < rows; ++row) {
        if (!wanted[row])
            continue;
        const int i = row + 1;
        if (!paramExists(pk::ipvlan_addr_, i) || !paramExists(pk::ipvlan_pfxlen_, i) ||
            !paramExists(pk::ipvlan_router_, i) || !paramExists(pk::ipvlan_id_, i))
            continue;
        const IpAddr address = paramAddr(pk::ipvlan_addr_, i);
        // An IPv6 row counts even when unspecified (autoconfiguration).
        if (!address.isSet() && !address.isV6())
            continue;
        const long prefix = paramInt(pk::ipvlan_pfxlen_, i, -1);
        if (prefix < 0)
            continue;
        if (iface.configureAlias(row, address, int(prefix), paramAddr(pk::ipvlan_router_, i),
                                 int(paramInt(pk::ipvlan_id_, i, -1))))
            changed = true;
    }
    // Listeners and responders re-open their sockets on the new devices.
    if (changed)
        Task::postAll(&pmDoHUp);
    return true;
}

int mgmtVlanId()
{
    if (!paramOn(pk::ipvlan_mgmt))
        return -1;
    long idx = paramInt(pk::ipvlan_mgmt_idx, 0);
    if (idx < 1 || idx > IFace::kAliasRows)
        return -1;
    const int i = int(idx);
    if (!paramExists(pk::ipvlan_on_, i) || !paramExists(pk::ipvlan_id_, i) || !paramOn(pk::ipvlan_on_, i))
        return -1;
    return int(paramInt(pk::ipvlan_id_, i, -1));
}
