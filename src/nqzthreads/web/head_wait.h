// Library: web.
//
// Connections that wait for a request head: a new connection from its
// start (a TLS handshake included), a keep-alive connection between its
// requests. When every connection slot is taken and a client with its
// request waits, the listener closes the connection that has waited
// longest (headWaitEvict), so that connections held open without a
// request cannot keep a browser out.
//
// Thread-safe: one mutex. A connection leaves the table before its socket
// is closed, so an eviction never touches a descriptor that was reused.
#pragma once
#include "ip_addr.h"

#include <cstdint>

// request waits for a head on fd since now.
void headWaitBegin(const void* request, int fd, const IpAddr& peer, int64_t now);
// request has its head, or ends.
void headWaitEnd(const void* request);

// Shuts down the socket of the connection that has waited longest, if it
// has waited minTicks or more (and comes from *onlyPeer when given): its
// task sees the end of its input and ends. False when none qualifies.
// *peer and *waitedTicks tell which one went.
bool headWaitEvict(int64_t now, int64_t minTicks, const IpAddr* onlyPeer, IpAddr* peer,
                   int64_t* waitedTicks);
// The tick at which the longest-waiting connection began waiting (of
// *onlyPeer when given); -1 when none waits.
int64_t headWaitOldest(const IpAddr* onlyPeer);
