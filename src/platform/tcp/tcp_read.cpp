// Reading TCP streams, plain or through TLS.
#include "tcp.h"
#include "iobuffer.h"
#include "ticks.h"
#include "tls.h"
#include "../tls/tls_io.h"

#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {
constexpr int kDefaultRead = 2048;  // when the kernel announces nothing
constexpr int kTlsChunk = 7300;

// Ticks left of a limit that started at start (negative and 0 stay).
int64_t remaining(int64_t ticks, int64_t start)
{
    if (ticks <= 0)
        return ticks;
    return std::max<int64_t>(1, ticks - (getTicks() - start));
}

// What a plain read or recv that returned n leaves in buf and returns: the
// byte count; kConnClosed at the peer's end; 0 when nothing was there yet
// (EAGAIN, EINTR), to wait or try again; kConnBroken (condition set) else.
int plainRead(TcpConnection* c, ssize_t n, ioBuffer& buf)
{
    if (n > 0) {
        buf.length = int(n);
        return int(n);
    }
    if (n == 0) {
        buf.release();
        return kConnClosed;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return 0;
    c->condition = Connection::Broken;
    buf.release();
    return kConnBroken;
}
}  // namespace

int TcpConnection::tlsRead(char* data, int size, int64_t ticks)
{
    if (!ssl) {
        condition = Broken;
        return kConnBroken;
    }
    return tlsCall(true, data, size, ticks);
}

int TcpConnection::tlsCall(bool reading, char* data, int size, int64_t ticks)
{
    const int64_t start = getTicks();
    NonBlockingScope nb(fd, nonBlocking);
    for (;;) {
        const int r = reading ? SSL_read(ssl, data, size) : SSL_write(ssl, data, size);
        if (r > 0)
            return r;
        const int again = tlsAgain(r, reading, ticks, start);
        if (again != 1)
            return again;
    }
}

int TcpConnection::tlsAgain(int result, bool reading, int64_t ticks, int64_t start)
{
    const int err = SSL_get_error(ssl, result);
    if (reading && err == SSL_ERROR_ZERO_RETURN)
        return kConnClosed;  // close_notify: closed as cleanly as a plain FIN
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        condition = Broken;
        return kConnBroken;
    }
    // Half a record must not hold the task beyond the caller's limit.
    if (ticks == 0)
        return 0;
    const int w = tlsWait(err, ticks, start);
    if (w == 1 || (w == 0 && !reading))
        return 1;
    if (w == kConnTimedOut)
        return kConnTimedOut;
    // A read woken with nothing to read ends like a broken one.
    condition = Broken;
    return kConnBroken;
}

int TcpConnection::tlsWait(int err, int64_t ticks, int64_t start)
{
    int64_t left = -1;
    if (ticks > 0) {
        left = ticks - (getTicks() - start);
        if (left <= 0) {
            condition = TimedOut;
            return kConnTimedOut;
        }
    }
    int error = 0;
    bool ready = err == SSL_ERROR_WANT_WRITE ? wait4write(left, &error, true) : wait4read(left, &error, true);
    if (ready)
        return 1;
    if (error == kConnTimedOut)
        return kConnTimedOut;
    return error == 0 ? 0 : kConnBroken;
}

int TcpConnection::read(ioBuffer& buf, int64_t ticks, bool grow, bool waitFirst)
{
    if (!grow && buf.capacity > 0 && !(waitFirst && !ssl && ticks != 0)) {
        // The caller's memory: what is there is taken at once, as much as
        // fits (a whole record through TLS), without a wait or a size
        // query first. Only when nothing is there does the wait below run.
        buf.length = 0;
        if (ssl) {
            int r = tlsRead(buf.data, buf.capacity, 0);
            if (r > 0) {
                buf.length = r;
                return r;
            }
            if (r < 0) {
                buf.release();
                return r;
            }
        } else {
            const int r =
                plainRead(this, ::recv(fd, buf.data, size_t(buf.capacity), MSG_DONTWAIT), buf);
            if (r != 0)
                return r;
        }
    }
    const int64_t start = getTicks();
    for (;;) {
        if (grow)
            buf.release();
        else
            buf.length = 0;

        // Bytes the session holds (decrypted, read ahead or buffered) do
        // not make the socket readable: they are taken before any wait.
        if (ssl && tlsReadPending(ssl)) {
            const int decrypted = SSL_pending(ssl);
            if (grow && !buf.reserve(decrypted > 0 ? std::min(decrypted, kTlsChunk) : kTlsChunk))
                return 0;
            int r = tlsRead(buf.data, buf.capacity, remaining(ticks, start));
            if (r > 0)
                buf.length = r;
            if (r != 0)
                return r;
        }

        if (ticks != 0) {
            int error = 0;
            if (!wait4read(remaining(ticks, start), &error, true)) {
                buf.release();
                return error;
            }
        }
        if (!grow && !ssl) {
            // The caller's memory: as much as fits, without a size query.
            const int r = plainRead(this, ::recv(fd, buf.data, size_t(buf.capacity), MSG_DONTWAIT), buf);
            if (r != 0)
                return r;
            if (ticks == 0) {
                buf.release();
                return 0;
            }
            continue;
        }
        int avail = 0;
        if (ioctl(fd, FIONREAD, &avail) != 0) {
            condition = Broken;
            buf.release();
            return kConnBroken;
        }
        int size = avail;
        if (size <= 0) {
            if (ticks == 0) {
                buf.release();
                return 0;
            }
            size = kDefaultRead;
        }
        if (ssl)
            size = grow ? std::min(size, kTlsChunk) : buf.capacity;
        if (grow) {
            if (!buf.reserve(size)) {
                buf.release();
                return 0;
            }
        } else {
            size = std::min(size, buf.capacity);
        }

        if (ssl) {
            int r = tlsRead(buf.data, size, remaining(ticks, start));
            if (r > 0) {
                buf.length = r;
                return r;
            }
            buf.release();
            return r;
        }
        const int r = plainRead(this, ::read(fd, buf.data, size_t(size)), buf);
        if (r != 0)
            return r;
    }
}

int TcpConnection::readInto(ioBuffer& buf, int64_t ticks)
{
    return read(buf, ticks, buf.owned || !buf.base);
}

int TcpConnection::readRaw(char* data, int size, int64_t ticks, bool waitFirst)
{
    ioBuffer b;
    b.base = b.data = data;
    b.capacity = size;
    int r = read(b, ticks, false, waitFirst);
    b.clear();  // the memory is the caller's
    return r;
}
