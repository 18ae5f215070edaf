// Library: platform.
// The Ethernet link as the board reports it.
//
// Core asks IFace::linkState(); the board answers through the source init
// installs. Without one the link reads down (the board's own PHY and bonding
// rules are not wired in yet).
#pragma once

// Link of an interface: true with carrier; *flags gets the port marks
// (0x10 = the left Ethernet port), 0 without carrier.
using LinkStateSource = bool (*)(const char* ifname, unsigned* flags);

// Installs the board's source; null puts the default (down) back.
void setLinkStateSource(LinkStateSource source);
LinkStateSource linkStateSource();
