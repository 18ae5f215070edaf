// IpAddr::resolve: literal addresses and host names.
#include "ip_addr.h"
#include "param_access.h"
#include <netdb.h>
#include <cstring>

bool IpAddr::resolve(const char* host)
{
    const bool ipv4First = paramOn(pk::dns_1st4);
    const bool ipv6 = paramOn(pk::ipv6);
    const bool dns = paramOn(pk::dns);
    clear();
    if (!host || !*host)
        return false;
    // A literal that parses but is not usable is cleared and then looked up as a name.
    if (parse(host) && isUsable())
        return true;
    clear();
    if (!dns)
        return false;

    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    // With IPv6 off, only IPv4 answers are asked for, so the loop breaks on the first one.
    hints.ai_family = ipv6 ? AF_UNSPEC : AF_INET;
    addrinfo* answers = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &answers) != 0)
        return false;
    // When IPv4 comes first, the first IPv4 answer wins and otherwise the last IPv6 one is kept.
    // Without that setting, the first IPv6 answer wins and otherwise the last IPv4 one. Answers of
    // any other size are skipped.
    for (addrinfo* a = answers; a; a = a->ai_next) {
        if (a->ai_addrlen == sizeof(sockaddr_in)) {
            copyFrom(a->ai_addr);
            if (!ipv6 || ipv4First)
                break;
        } else if (a->ai_addrlen == sizeof(sockaddr_in6) && ipv6) {
            copyFrom(a->ai_addr);
            if (!ipv4First)
                break;
        }
    }
    freeaddrinfo(answers);
    // family stays 0 unless copyFrom stored an answer after the clear.
    return family != 0;
}
