// Writing TCP streams, plain or through TLS, and sending files.
#include "tcp.h"
#include "ticks.h"
#include "../tls/tls_io.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <cerrno>

namespace {
constexpr int kFileChunk = 7300;
}

int TcpConnection::tlsWrite(const char* data, int length, int64_t ticks)
{
    if (!ssl)
        return -1;
    const int64_t start = getTicks();
    NonBlockingScope nb(fd);
    for (;;) {
        int r = SSL_write(ssl, data, length);
        if (r > 0)
            return r;
        int err = SSL_get_error(ssl, r);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            condition = Broken;
            return -4;
        }
        if (ticks == 0)
            return 0;
        const int w = tlsWait(err, ticks, start);
        if (w == -2)
            return -2;
        if (w < 0) {
            condition = Broken;
            return -4;
        }
    }
}

int TcpConnection::write(const char* data, int length, int ticks, bool once)
{
    int done = 0;
    while (done < length) {
        ssize_t n;
        if (ssl) {
            n = tlsWrite(data + done, length - done, ticks);
            if (n < 0)
                return int(n);
        } else {
            n = ::write(fd, data + done, size_t(length - done));
            if (n < 0 && errno != EINTR && errno != EAGAIN) {
                condition = Broken;
                return -4;
            }
        }
        if (n > 0) {
            done += int(n);
            bytesSent += int(n);
            continue;
        }
        if (once)
            return done;
        int error = 0;
        if (!wait4write(ticks, &error, true))
            return -1;
    }
    return length;
}

int TcpConnection::writev(const iovec* iov, int count)
{
    if (!ssl) {
        ssize_t n = ::writev(fd, iov, count);
        if (n > 0)
            bytesSent += int(n);
        return int(n);
    }
    int total = 0;
    for (int i = 0; i < count; ++i) {
        const char* p = static_cast<const char*>(iov[i].iov_base);
        int left = int(iov[i].iov_len);
        while (left > 0) {
            int r = tlsWrite(p, left, -1);
            if (r < 1)
                return r;
            p += r;
            left -= r;
            bytesSent += r;
            total += r;
        }
    }
    return total;
}

bool TcpConnection::sendFile(int from, int ticks)
{
    char chunk[kFileChunk];
    for (;;) {
        ssize_t n = ::read(from, chunk, sizeof chunk);
        if (n < 0)
            return false;
        if (n > 0 && write(chunk, int(n), ticks, false) != int(n))
            return false;
        if (n < kFileChunk)
            return true;
    }
}
