// The SNTP datagrams of the time task: the client request and the check
// and conversion of the server's reply. Pure functions; thread-safe.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t kSntpSize = 48;
constexpr int kSntpPort = 123;

// The request: leap indicator 0, version 1, mode 3 (client); stratum 0,
// poll 4, precision 0; the other 44 bytes zero.
void sntpRequest(uint8_t out[kSntpSize]);

// Unix seconds of the seconds word of an NTP timestamp, modulo 2^32 (the
// era is not known: 0xFFFFFFFF gives 2085978495).
uint32_t sntpUnixSeconds(uint32_t ntpSeconds);

// A reply the clock may be set from: exactly kSntpSize bytes, mode 4
// (server), leap indicator other than 3 (unsynchronised), stratum 1..15
// (0 is a kiss-o'-death) and a non-zero transmit seconds word. True with
// the transmit time's Unix seconds.
bool sntpReplyTime(const uint8_t* data, size_t length, int64_t* unixSeconds);
