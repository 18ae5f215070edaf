// Datagrams: one datagram per read, whole sends.
#include "connection.h"
#include "iobuffer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {
constexpr int kDatagramBuffer = 4000;
constexpr int kDatagramRoom = 1500;  // free space below which the buffer is renewed
}  // namespace

int Connection::recvDatagram(ioBuffer& buf, int64_t ticks)
{
    if (!buf.owned) {
        buf.clear();
        if (!buf.reserve(kDatagramBuffer))
            return -1;
    } else if (buf.capacity - buf.length >= kDatagramRoom) {
        buf.rewind();
    } else {
        buf.release();
        if (!buf.reserve(kDatagramBuffer))
            return -1;
    }
    int error = 0;
    if (!wait4read(ticks, &error, true)) {
        buf.release();
        return -1;
    }
    const int room = buf.capacity - buf.length;
    ssize_t n;
    if (state == Connected) {
        n = ::read(fd, buf.data + buf.length, size_t(room));
    } else {
        IpAddr from;
        socklen_t len = sizeof from;
        n = recvfrom(fd, buf.data + buf.length, size_t(room), 0, from.sockAddr(), &len);
        if (n >= 0)
            peer.copyFrom(from.sockAddr());
    }
    if (n > 0 && n < room) {
        buf.length = int(n);
        return int(n);
    }
    if (n >= room) {
        // Filled to the brim: the datagram may have been cut.
        buf.release();
        return -1;
    }
    return int(n);
}

int Connection::sendDatagram(const char* data, int length, bool once)
{
    int sent = 0;
    while (sent < length) {
        ssize_t n;
        if (state == Connected)
            n = ::write(fd, data + sent, size_t(length - sent));
        else
            n = sendto(fd, data + sent, size_t(length - sent), 0, peer.sockAddr(), peer.sockLen());
        if (n > 0)
            sent += int(n);
        else if (n < 0 && errno != EINTR && errno != EAGAIN)
            return -errno;
        if (once)
            break;
    }
    return sent;
}
