// Writing TCP streams, plain or through TLS, and sending files.
#include "tcp.h"
#include "ticks.h"
#include "../tls/tls_io.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace {
// One TLS record's worth of plain text: a file goes out in whole records.
constexpr int kTlsFilePiece = 16384;
// At most this much per sendfile call, so a wait for room comes between.
constexpr size_t kSendfileStep = 1 << 20;
// A long file's answer leaves corked: the kernel sends only full segments
// until the end (uncorking pushes the rest), whatever the pieces sendfile
// gets as the socket's room comes back. A short one goes into the socket in
// one piece anyway.
constexpr long long kCorkFrom = 64 * 1024;
class Cork {
public:
    Cork(int fd, bool on) : fd_(on ? fd : -1) { set(1); }
    ~Cork() { set(0); }
    Cork(const Cork&) = delete;
    Cork& operator=(const Cork&) = delete;

private:
    void set(int on)
    {
        if (fd_ >= 0)
            ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    }
    int fd_;
};
}  // namespace

int TcpConnection::tlsWrite(const char* data, int length, int64_t ticks)
{
    if (!ssl)
        return kConnNoConnection;
    // SSL_write only reads the bytes.
    return tlsCall(false, const_cast<char*>(data), length, ticks);
}

int TcpConnection::flush(int64_t ticks)
{
    if (!ssl)
        return 0;
    const int64_t start = getTicks();
    NonBlockingScope nb(fd, nonBlocking);
    for (;;) {
        const int r = tlsSendHeld(ssl);
        if (r > 0)
            return 0;
        if (r < 0) {
            condition = Broken;
            return kConnBroken;
        }
        if (ticks == 0) {
            condition = TimedOut;
            return kConnTimedOut;
        }
        const int w = tlsWait(SSL_ERROR_WANT_WRITE, ticks, start);
        if (w == kConnTimedOut)
            return kConnTimedOut;
        if (w < 0) {
            condition = Broken;
            return kConnBroken;
        }
    }
}

int TcpConnection::write(const char* data, int length, int ticks, bool once, bool more)
{
    // The records of this call leave together, at its end (a single
    // attempt leaves each record as it is made).
    TlsWriteBatch batch(once ? nullptr : ssl);
    int done = 0;
    while (done < length) {
        ssize_t n;
        if (ssl) {
            n = tlsWrite(data + done, length - done, ticks);
            if (n < 0)
                return int(n);
        } else {
            n = more ? ::send(fd, data + done, size_t(length - done), MSG_MORE | MSG_NOSIGNAL)
                     : ::write(fd, data + done, size_t(length - done));
            if (n < 0 && errno != EINTR && errno != EAGAIN) {
                condition = Broken;
                return kConnBroken;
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
            return kConnNoConnection;
    }
    if (ssl && !once) {
        // Ticks 0 waits as long as the writes above do.
        const int r = flush(ticks == 0 ? -1 : ticks);
        if (r < 0)
            return r;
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
    TlsWriteBatch batch(ssl);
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
    const int r = flush(-1);
    return r < 0 ? r : total;
}

bool TcpConnection::sendFile(int from, int ticks, const char* head, int headLength, long long length)
{
    long long left = length;  // negative: to the end of the file
    // A last answer's socket is corked already, until the FIN.
    Cork cork(fd, !ssl && !lastAnswer_ && (length < 0 || length > kCorkFrom));
    // On plain TCP the head waits in the socket (MSG_MORE) for the file's
    // first bytes, so that both leave in the same segments.
    if (headLength > 0 && write(head, headLength, ticks, false, !ssl && length != 0) != headLength)
        return false;
    if (!ssl) {
        // The kernel copies from the file's pages to the socket; a
        // descriptor it cannot take that way goes through the copy below.
        bool first = true;
        while (left != 0) {
            const size_t step = left > 0 && left < (long long)kSendfileStep ? size_t(left) : kSendfileStep;
            const ssize_t n = ::sendfile(fd, from, nullptr, step);
            if (n > 0) {
                bytesSent += int(n);
                if (left > 0)
                    left -= n;
                first = false;
                continue;
            }
            if (n == 0) {
                if (left < 0)
                    return true;
                condition = Broken;  // shorter than promised
                return false;
            }
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                int error = 0;
                if (!wait4write(ticks, &error, true))
                    return false;
                continue;
            }
            if (first && (errno == EINVAL || errno == ENOSYS))
                break;
            condition = Broken;
            return false;
        }
        if (left == 0)
            return true;
    }
    // Through TLS (or from a descriptor sendfile cannot take): a read and
    // one whole record per piece.
    std::unique_ptr<char[]> piece(new (std::nothrow) char[kTlsFilePiece]);
    if (!piece)
        return false;
    while (left != 0) {
        const size_t want = left > 0 && left < kTlsFilePiece ? size_t(left) : size_t(kTlsFilePiece);
        const ssize_t n = ::read(from, piece.get(), want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            if (left < 0)
                return true;
            condition = Broken;
            return false;
        }
        if (write(piece.get(), int(n), ticks, false) != int(n))
            return false;
        if (left > 0)
            left -= n;
    }
    return true;
}
