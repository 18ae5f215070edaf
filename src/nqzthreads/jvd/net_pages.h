// Library: jvd.
//
// The network settings pages.
#pragma once

class HttpRequest;
class IFace;
class PageVars;
struct PageEntry;

// "/network/ipv4.html": the generic form; a new `ip_addr` sets `ip_setby`
// to "http" and the request's host text to the new address (the return
// refresh goes there); `ip_setby` "dhcp" with `ip_dhcp` off becomes "http".
// With `ip_dhcp` on and a lease: "DhcpHaveLease", "DhcpLease" (its length)
// and "DhcpGotLease" (its age) as uptime texts.
int ipv4_page(HttpRequest* req, PageEntry* page);

// "/network/ipv6.html": the generic form, then the IPv6 variables.
int ipv6_page(HttpRequest* req, PageEntry* page);

// The IPv6 variables of the pages that show the addresses in use (IPv6,
// start and IP-VLAN pages): every address of the active interface from the
// kernel's list, numbered from 0, as "A6lstA_<n>" (address), "A6lstP_<n>"
// (prefix length), "A6lstS_<n>" (scope name) and "A6lstV_<n>" (empty), with
// their count in "A6lsta_#"; then, for each distinct VLAN id of the
// interface's IP-VLAN rows in use with an IPv6 address, the addresses of
// the device "<interface>.<id>" the same way with "A6lstV_<n>" the id;
// "A6lstA_#" the total. With at least one address, the interface's IPv6
// routes (ipv6RoutesToPage) unless routes is false (a page that shows the
// addresses only). Reads the alias rows without a lock: they change only
// when the network is set up again.
void ipv6Variables(HttpRequest* req, bool routes = true);
// The same for iface into page, from the given address and route lists
// (null: the kernel's). Returns the total number of addresses.
int ipv6Variables(PageVars& page, const IFace& iface, const char* inet6File = nullptr,
                  const char* routeFile = nullptr, bool routes = true);

// The signal class of a Wi-Fi level in dBm for the level pictures: -44 or
// more 1; -64..-45 8; -74..-65 6; -84..-75 4; -89..-85 2; below 0.
int wifiLevelClass(int level);
