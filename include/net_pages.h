// Library: jvd.
//
// The network settings pages.
#pragma once

class HttpRequest;
struct PageEntry;

// "/network/ipv4.html": the generic form; a new `ip_addr` sets `ip_setby`
// to "http" and the request's host text to the new address (the return
// refresh goes there); `ip_setby` "dhcp" with `ip_dhcp` off becomes "http".
// With `ip_dhcp` on and a lease: "DhcpHaveLease", "DhcpLease" (its length)
// and "DhcpGotLease" (its age) as uptime texts.
int ipv4_page(HttpRequest* req, PageEntry* page);

// The signal class of a Wi-Fi level in dBm for the level pictures: -44 or
// more 1; -64..-45 8; -74..-65 6; -84..-75 4; -89..-85 2; below 0.
int wifiLevelClass(int level);
