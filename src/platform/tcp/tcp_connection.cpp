// Accepting and connecting TCP streams, TLS inside them, and their end.
#include "tcp.h"
#include "boot_confirm.h"
#include "param_access.h"
#include "ticks.h"
#include "tls.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <cerrno>

TcpConnection::~TcpConnection()
{
    close();
}

TcpConnection* TcpConnection::accept(bool tls)
{
    // A listener that is ready says that the running software works.
    confirmBoot();
    int error = 0;
    if (!wait4read(-1, &error, true))
        return nullptr;
    TcpConnection* c = new TcpConnection(owner, iface, vlanId);
    c->port = port;
    c->family = family;
    c->type = type;
    if (!c->acceptFrom(fd)) {
        int e = errno;
        delete c;
        errno = e;
        return nullptr;
    }
    c->state = Connected;
    if (tls) {
        c->ssl = tlsAccept(c);
        if (!c->ssl) {
            delete c;
            return nullptr;
        }
    }
    return c;
}

bool TcpConnection::connect(int ticks, bool tls, const char* host)
{
    if (!Connection::connect(ticks))
        return false;
    if (!tls)
        return true;
    ssl = tlsConnect(this, true, host);
    return ssl != nullptr;
}

bool TcpConnection::tlsInfo(char* buffer, int length)
{
    // The library writes up to 128 bytes.
    if (!ssl || !buffer || length < 128)
        return false;
    const SSL_CIPHER* c = SSL_get_current_cipher(ssl);
    return c && SSL_CIPHER_description(c, buffer, length) != nullptr;
}

void TcpConnection::close()
{
    lastAnswer_ = false;
    if (ssl) {
        tlsFree(ssl);
        ssl = nullptr;
    }
    Connection::reset();
}

void TcpConnection::lastAnswer(bool on)
{
    if (on == lastAnswer_ || fd < 0)
        return;
    lastAnswer_ = on;
    int v = on ? 1 : 0;
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
}

void TcpConnection::closeFirst(int64_t drainTicks, int drainBytes, bool pending)
{
    if (fd < 0) {
        close();
        return;
    }
    if (ssl) {
        // The peer's close_notify comes back as input: read below, not
        // waited for by the session.
        pending = true;
        if (SSL_pending(ssl) > 0)
            drainBytes -= SSL_pending(ssl);
        tlsFree(ssl, false);
        ssl = nullptr;
    }
    // A corked tail leaves with the FIN (the kernel sets it on the last
    // segment held).
    ::shutdown(fd, SHUT_WR);
    lastAnswer_ = false;
    int queued = 0;
    if (!pending && ioctl(fd, FIONREAD, &queued) == 0 && queued > 0)
        pending = true;
    if (pending) {
        // Closing with unread input would answer it with a reset, which
        // may drop the answer's tail at the peer before it is read.
        char sink[2048];
        const int64_t end = getTicks() + drainTicks;
        int drained = 0;
        while (drained < drainBytes) {
            ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
            if (n > 0) {
                drained += int(n);
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                break;  // the peer's FIN, or a broken connection
            const int64_t left = end - getTicks();
            int error = 0;
            if (left <= 0 || !wait4read(left, &error, true))
                break;
        }
    }
    Connection::reset();
}

bool tlsRequired()
{
    return paramOn(pk::dsv_sec);
}
