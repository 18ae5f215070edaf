// Library: platform.
// The epoll record that puts one TCP connection into a task's epoll set,
// with a handler that the task's pollEvents calls.
#pragma once
#include "task.h"
#include <sys/socket.h>
#include <sys/uio.h>
#include <cstdint>

class TcpConnection;

// The key of the record head is the record itself; a null key marks a
// void record.
struct ioFile : EpollRecord {
    using Handler = int (*)(ioFile* rec, unsigned events);

    int epollFd;
    Handler handler;
    uint32_t events;      // requested
    uint32_t lastEvents;  // of the last dispatch
    int user;
    Task* owner;
    TcpConnection* conn;
    int user1, user2, user3;

    // Registers fd (the connection's when conn is given) with no events;
    // null when that fails.
    static ioFile* create(int epollFd, Task* owner, TcpConnection* conn, int fd, int user);
    // Unregisters and frees the record; rec becomes null.
    static void destroy(ioFile*& rec);
    // The record callback: runs the handler; a negative result takes the
    // descriptor out of the epoll set.
    static int dispatch(EpollRecord* rec, unsigned events);
    static void setHandler(ioFile* rec, Handler h);
    static int wantRead(ioFile* rec);
    static int wantWrite(ioFile* rec);
    // Exactly length bytes, each read waiting up to ms; length, or the
    // first result below 1.
    static int read(ioFile* rec, char* data, int length, int ms);
    static int write(ioFile* rec, const char* data, int length, int ms);
    static int writev(ioFile* rec, iovec* iov, int count);
    static bool isTls(ioFile* rec);
    // The peer's address (an IPv4-mapped one as IPv4); its length, 0 when
    // it cannot be had or does not fit size.
    static int peerAddr(ioFile* rec, sockaddr* out, unsigned size);
};
