// Epoll records of TCP connections.
#include "iofile.h"
#include "tcp.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

namespace {
// Re-registers the fd with the whole accumulated mask. data.ptr carries the record back with every
// event.
int modify(ioFile* rec)
{
    epoll_event ev{};
    ev.events = rec->events;
    ev.data.ptr = rec;
    return epoll_ctl(rec->epollFd, EPOLL_CTL_MOD, rec->fd, &ev);
}
}  // namespace

ioFile* ioFile::create(int epollFd, Task* owner, TcpConnection* conn, int fd, int user)
{
    // calloc zero-fills the record, so handler, events and lastEvents start empty.
    ioFile* rec = static_cast<ioFile*>(std::calloc(1, sizeof(ioFile)));
    if (!rec)
        return nullptr;
    // dispatch rejects any record whose key is null.
    rec->key = rec;
    rec->callback = &ioFile::dispatch;
    rec->fd = fd;
    // With a connection, its fd replaces the fd argument; owner is kept only in this case.
    if (conn) {
        rec->fd = conn->fd;
        rec->owner = owner;
        rec->conn = conn;
    }
    rec->epollFd = epollFd;
    rec->user = user;
    epoll_event ev{};
    // The fd is added with an empty event mask, so no read or write readiness is reported until
    // wantRead or wantWrite adds it.
    ev.data.ptr = rec;
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, rec->fd, &ev) != 0) {
        std::free(rec);
        return nullptr;
    }
    return rec;
}

void ioFile::destroy(ioFile*& rec)
{
    if (!rec)
        return;
    if (rec->fd >= 0)
        epoll_ctl(rec->epollFd, EPOLL_CTL_DEL, rec->fd, nullptr);
    // Only the record's own task destroys it, from inside its dispatch.
    if (Task* t = Task::current())
        t->forgetEvents(rec);
    std::free(rec);
    // The caller's pointer is cleared through the reference, so it cannot be used after the free.
    rec = nullptr;
}

int ioFile::dispatch(EpollRecord* r, unsigned events)
{
    ioFile* rec = static_cast<ioFile*>(r);
    if (!rec || !rec->key)
        return -3;
    rec->lastEvents = events;
    int res = rec->handler ? rec->handler(rec, events) : 0;
    // A negative handler result removes the fd from the owner's epoll set, or from the current
    // task's when there is no owner.
    if (res < 0) {
        Task* t = rec->owner ? rec->owner : Task::current();
        if (t)
            t->epollDel(rec->fd);
    }
    return res;
}

void ioFile::setHandler(ioFile* rec, Handler h)
{
    if (rec)
        rec->handler = h;
}

int ioFile::wantRead(ioFile* rec)
{
    // Bits are only ever added here, so calling wantRead and then wantWrite waits for both.
    rec->events |= EPOLLIN | EPOLLHUP;
    return modify(rec);
}

int ioFile::wantWrite(ioFile* rec)
{
    rec->events |= EPOLLOUT | EPOLLHUP;
    return modify(rec);
}

int ioFile::read(ioFile* rec, char* data, int length, int ms)
{
    if (!rec || !rec->conn)
        return 0;
    int got = 0;
    while (got < length) {
        // ms is divided by ten and given afresh to each readRaw (500 becomes 50). Anything below 1
        // is returned as is, and the bytes gathered so far are not reported.
        int r = rec->conn->readRaw(data + got, length - got, ms / 10);
        if (r < 1)
            return r;
        got += r;
    }
    return length;
}

int ioFile::write(ioFile* rec, const char* data, int length, int ms)
{
    if (!rec || !rec->conn)
        return -1;
    return rec->conn->write(data, length, ms / 10, false);
}

int ioFile::writev(ioFile* rec, iovec* iov, int count)
{
    // A count of zero or less is returned unchanged before the record is checked.
    if (count < 1)
        return count;
    if (!rec || !rec->conn)
        return -1;
    return rec->conn->writev(iov, count);
}

bool ioFile::isTls(ioFile* rec)
{
    return rec && rec->conn && rec->conn->ssl;
}

int ioFile::peerAddr(ioFile* rec, sockaddr* out, unsigned size)
{
    if (!rec || !out)
        return 0;
    // sockaddr_in6 is large enough to hold either family.
    sockaddr_in6 sa{};
    socklen_t len = sizeof sa;
    if (getpeername(rec->fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return 0;
    if (sa.sin6_family == AF_INET) {
        if (size < sizeof(sockaddr_in))
            return 0;
        std::memcpy(out, &sa, sizeof(sockaddr_in));
        return int(sizeof(sockaddr_in));
    }
    if (sa.sin6_family != AF_INET6)
        return 0;
    // An IPv4-mapped address is returned as plain IPv4 from its last four bytes, and the port
    // keeps its network order. Each branch returns the bytes written, or 0 when out is too small.
    if (IN6_IS_ADDR_V4MAPPED(&sa.sin6_addr)) {
        if (size < sizeof(sockaddr_in))
            return 0;
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = sa.sin6_port;
        std::memcpy(&v4.sin_addr, &sa.sin6_addr.s6_addr[12], 4);
        std::memcpy(out, &v4, sizeof v4);
        return int(sizeof v4);
    }
    if (size < sizeof(sockaddr_in6))
        return 0;
    std::memcpy(out, &sa, sizeof sa);
    return int(sizeof sa);
}
