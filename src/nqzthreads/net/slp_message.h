// Library: net.
// SLPv1 service requests and replies as bytes: the request reader, the URL
// text and the reply layout, without sockets, so that the byte cases stand
// on their own. Pure functions; no locking.
#pragma once
#include "ip_addr.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The service type the responder answers.
inline constexpr char kSlpServiceType[] = "service:x-vyrps://";

// The set attributes a request carries after the service type. Addresses
// of family 0 were not given (or did not parse).
struct SlpSettings {
    bool hasName = false;
    std::string name;  // X-VYR-NAME, at most 120 characters
    IpAddr ip;         // X-VYR-IP
    IpAddr mask;       // X-VYR-IPMASK
    IpAddr gate;       // X-VYR-IPGATE
    IpAddr ipv6;       // X-VYR-IPv6
    int ipv6Prefix = -1;
    IpAddr gate6;  // X-VYR-GATEv6
};

// Reads a service request. False when it is to be dropped: not version 1
// function 1, shorter than its own length fields say, a predicate of 1025
// characters or more, of 16 or less after the cut at its last '/', or
// without the service type. Every read stays inside the datagram.
bool parseSlpRequest(const uint8_t* data, size_t length, SlpSettings& out);

// Number of leading one bits of an IPv4 netmask.
int slpPrefixOfMask(const IpAddr& mask);

// What the URL tells about the appliance.
struct SlpIdentity {
    std::string defaultName;
    uint32_t version = 0;  // byte 3 version, byte 2 release, low 16 bits subrelease
    bool wlan = false;
    std::string product;
    int upPort = 0;  // the USB server's port, 0 when only TLS is offered
    int sslPort = 0;
    uint32_t project = 0;
    uint32_t hwMajor = 0;
    uint32_t hwMinor = 0;
};

// The URL text for the local address the request came in on (IPv6 in
// brackets); limited appends ";x-limited-access".
std::string slpUrl(const IpAddr& local, const SlpIdentity& id, bool limited);

// The service reply to request (at least 12 bytes): its language,
// encoding and transaction id echoed, one URL entry with lifetime 10800.
std::vector<uint8_t> slpReply(const uint8_t* request, const std::string& url);
