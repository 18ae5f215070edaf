// The kernel's IPv6 address list, read again after it changed.
#include "inet6_list.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr char kIfInet6[] = "/proc/net/if_inet6";

int openWatch()
{
    const int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (s < 0)
        return -1;
    // Only the arrival of an announcement counts, not its content: a small
    // queue suffices, and one that overflows reports ENOBUFS, which reads
    // the list again as well. No kernel memory piles up between views.
    const int queue = 4096;
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV6_IFADDR;
    if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// Reads away what the socket holds: true when it held an announcement or
// reported lost ones (ENOBUFS) or failed otherwise. The messages are not
// looked at: any of them means the list is to be read again.
bool announced(int s)
{
    bool any = false;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(s, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n >= 0) {
            any = true;
            continue;
        }
        if (errno == EINTR)
            continue;
        return any || errno != EAGAIN;
    }
}

bool readList(std::string& out)
{
    const int fd = ::open(kIfInet6, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        ::close(fd);
        return n == 0;
    }
}

}  // namespace

Inet6List::~Inet6List()
{
    if (watch_ >= 0)
        ::close(watch_);
}

bool Inet6List::text(std::string& out)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (watch_ == -2)
        watch_ = openWatch();  // before the first read: no change is missed
    if (watch_ < 0)
        return readList(out);
    if (announced(watch_) || !kept_) {
        kept_ = readList(text_);
        if (!kept_)
            return false;
    }
    out = text_;
    return true;
}
