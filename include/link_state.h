// Link state of the simulated board.
#pragma once

// Link of the interface in the simulated board: the carrier of the
// namespace's interface ("/sys/class/net/<name>/carrier"). flags := 0x10
// (the left Ethernet port's mark) with carrier, else 0. True with carrier.
bool simLinkState(const char* ifname, unsigned* flags);
