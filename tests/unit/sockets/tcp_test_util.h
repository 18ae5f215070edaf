// A connected pair on loopback: a TcpConnection and the test's own socket.
#pragma once
#include "tcp.h"
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

inline int loopListener(uint16_t* port, int family = AF_INET)
{
    int l = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    IpAddr a(family == AF_INET6);
    if (family == AF_INET)
        a = IpAddr(127, 0, 0, 1);
    if (bind(l, a.sockAddr(), a.sockLen()) != 0 || listen(l, 8) != 0)
        return -1;
    socklen_t len = sizeof a;
    getsockname(l, a.sockAddr(), &len);
    *port = ntohs(a.port);
    return l;
}

// Connects c to a fresh loopback listener; the accepted end is returned.
inline int tcpPair(TcpConnection& c)
{
    uint16_t port = 0;
    int l = loopListener(&port);
    if (l < 0 || !c.socket(AF_INET, SOCK_STREAM))
        return -1;
    c.peer = IpAddr(127, 0, 0, 1);
    c.peer.port = htons(port);
    if (!c.connect(100, false, nullptr))
        return -1;
    int s = accept(l, nullptr, nullptr);
    close(l);
    return s;
}
