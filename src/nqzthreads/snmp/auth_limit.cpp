/*
 * Reads the agent's readable descriptors one at a time, so that a rise in the library's
 * wrong-digest or decryption-error counters can be charged to the source of that read. A source
 * that GuessDelay says must still wait has its waiting datagram discarded before the library sees
 * it. Descriptors that have no IP datagram source go to the library together at the end.
 */
#include "auth_limit.h"
#include "applog.h"
#include "guess_delay.h"
#include "ip_addr.h"
#include "moni.h"
#include "ticks.h"

#include <sys/socket.h>

#include <cerrno>

namespace {
GuessDelay g_authDelay;
// SNMPv3 has no accounts of the web's kind: one count per source.
constexpr int kAnyUser = 0;

// Only compared for equality before and after one read, so an unsigned wrap-around of the sum
// still shows as a change.
unsigned authFailures()
{
    return snmp_get_statistic(STAT_USMSTATSWRONGDIGESTS) +
        snmp_get_statistic(STAT_USMSTATSDECRYPTIONERRORS);
}

// The source of the datagram waiting at fd; false for a descriptor that
// is no datagram socket or has nothing waiting.
bool peekSource(int fd, IpAddr* from)
{
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    char byte;
    ssize_t n;
    do
        n = recvfrom(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&peer), &len);
    while (n < 0 && errno == EINTR);
    if (n < 0 || len == 0 || (peer.ss_family != AF_INET && peer.ss_family != AF_INET6))
        return false;
    *from = IpAddr(reinterpret_cast<const sockaddr*>(&peer));
    return true;
}

// A one-byte recv on a datagram socket discards the rest of that datagram, so exactly one waiting
// request is consumed unanswered.
void dropDatagram(int fd)
{
    char byte;
    ssize_t n;
    do
        n = recv(fd, &byte, 1, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
}
}  // namespace

void snmpReadGuarded(netsnmp_large_fd_set* set, int count)
{
    netsnmp_large_fd_set one, rest;
    netsnmp_large_fd_set_init(&one, set->lfs_setsize);
    netsnmp_large_fd_set_init(&rest, set->lfs_setsize);
    NETSNMP_LARGE_FD_ZERO(&rest);
    bool others = false;
    for (int fd = 0; fd < count && fd < int(set->lfs_setsize); ++fd) {
        if (!NETSNMP_LARGE_FD_ISSET(fd, set))
            continue;
        IpAddr from;
        if (!peekSource(fd, &from)) {
            NETSNMP_LARGE_FD_SET(fd, &rest);
            others = true;
            continue;
        }
        const int64_t now = getTicks();
        // Checked before the read, so a waiting source's datagram never reaches the library and
        // gets no answer.
        if (g_authDelay.waitSeconds(from, kAnyUser, now) > 0) {
            dropDatagram(fd);
            continue;
        }
        // Only this descriptor is handed to the library, so a counter change after the read
        // belongs to this descriptor's source.
        NETSNMP_LARGE_FD_ZERO(&one);
        NETSNMP_LARGE_FD_SET(fd, &one);
        const unsigned before = authFailures();
        snmp_read2(&one);
        if (authFailures() == before)
            continue;
        const GuessDelay::Failure f = g_authDelay.failed(from, kAnyUser, now);
        if (f.episodeStarts && moniEnabled(MONI_ACC))
            LOGF_WARNING("snmp", kLogMoni | MONI_ACC,
                       "SNMP: %d failed SNMPv3 authentications from %s, further requests from it "
                       "wait.",
                       f.failures, GuessDelay::sourceText(from).c_str());
    }
    // Non-datagram or non-IP descriptors, such as listening sockets, are read in one call and are
    // never counted or delayed.
    if (others)
        snmp_read2(&rest);
    netsnmp_large_fd_set_cleanup(&one);
    netsnmp_large_fd_set_cleanup(&rest);
}
