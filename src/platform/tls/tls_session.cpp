// TLS handshakes and the end of a session.
#include "applog.h"
#include "tls.h"
#include "fileutil.h"
#include "tcp.h"
#include "task.h"
#include "ticks.h"
#include "tls_io.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <unistd.h>

namespace {
constexpr int64_t kHandshakeTicks = 2000;  // 20 s for either side
constexpr int64_t kAcceptPauseTicks = 10;
constexpr int64_t kClientPauseTicks = 33;

bool wantsIo(int err)
{
    return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
}

bool isAddressLiteral(const char* host)
{
    unsigned char buf[16];
    return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

// Runs a handshake step (SSL_accept or SSL_connect) on a non-blocking
// socket until it completes or fails; a peer that takes the connection but
// never speaks TLS ends it once the handshake time is over. The step's last
// result goes to *last when given.
bool handshake(SSL* ssl, int fd, int (*step)(SSL*), int64_t start, int64_t pause, int* last)
{
    for (;;) {
        int r = step(ssl);
        if (last)
            *last = r;
        if (r == 1)
            return true;
        int err = SSL_get_error(ssl, r);
        if (!wantsIo(err) || getTicks() - start > kHandshakeTicks)
            return false;
        tlsPause(fd, err, pause);
    }
}

void freeFailed(SSL* ssl, TcpConnection* c)
{
    if (c->ssl == ssl)
        c->ssl = nullptr;
    int sfd = SSL_get_fd(ssl);
    if (sfd >= 0 && sfd != c->fd)
        ::close(sfd);
    SSL_free(ssl);
}
}  // namespace

void tlsPause(int fd, int want, int64_t ticks)
{
    Task* t = Task::current();
    if (t && want == SSL_ERROR_WANT_READ) {
        t->wait(ticks, fd);
        return;
    }
    if (t)
        t->pollMessage();
    pollfd p{fd, short(want == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    poll(&p, 1, ticks < 0 ? -1 : int(ticks * 10));
}

NonBlockingScope::NonBlockingScope(int fd, bool known) : fd_(fd), changed_(!known && isBlocking(fd))
{
    if (changed_)
        setNonBlocking(fd_, true);
}

NonBlockingScope::~NonBlockingScope()
{
    if (changed_)
        setNonBlocking(fd_, false);
}

SSL* tlsAccept(TcpConnection* c)
{
    const int64_t start = getTicks();
    SSL* ssl = tlsNew(true);
    if (!ssl)
        return nullptr;
    if (!tlsAttachSocket(ssl, c->fd)) {
        ERR_print_errors_fp(stdout);
        freeFailed(ssl, c);
        return nullptr;
    }
    // The connection holds the session during the handshake: a task
    // ended by a message while it waits frees it with its connection.
    c->ssl = ssl;
    bool ok;
    {
        NonBlockingScope nb(c->fd);
        // The pause ends early when the client's next flight arrives.
        ok = handshake(ssl, c->fd, SSL_accept, start, kAcceptPauseTicks, nullptr);
    }
    if (!ok) {
        ERR_print_errors_fp(stdout);
        freeFailed(ssl, c);
        return nullptr;
    }
    return ssl;
}

SSL* tlsConnect(TcpConnection* c, bool verify, const char* expectedHost)
{
    SSL* ssl = tlsNew(false);
    if (!ssl)
        return nullptr;
    if (!tlsAttachSocket(ssl, c->fd)) {
        ERR_print_errors_fp(stdout);
        freeFailed(ssl, c);
        return nullptr;
    }
    if (expectedHost && *expectedHost) {
        // The server the configuration names must be the one that answers,
        // not just any holder of a certificate from a trusted CA.
        if (isAddressLiteral(expectedHost)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), expectedHost);
        } else {
            SSL_set_tlsext_host_name(ssl, expectedHost);
            SSL_set1_host(ssl, expectedHost);
        }
    }
    const int64_t start = getTicks();
    c->ssl = ssl;  // as in tlsAccept
    bool ok;
    {
        NonBlockingScope nb(c->fd);
        ok = handshake(ssl, c->fd, SSL_connect, start, kClientPauseTicks, &c->tlsResult);
    }
    if (ok && verify) {
        c->tlsResult = int(SSL_get_verify_result(ssl));
        ok = c->tlsResult == X509_V_OK;
        if (!ok)
            LOGF_ERROR("tls", kLogConsole, "certificate verification failed: %s",
                       X509_verify_cert_error_string(c->tlsResult));
    }
    if (!ok) {
        ERR_print_errors_fp(stdout);
        freeFailed(ssl, c);
        return nullptr;
    }
    return ssl;
}

void tlsFree(SSL* ssl, bool awaitPeer)
{
    if (!ssl)
        return;
    const int fd = SSL_get_fd(ssl);
    if (fd >= 0) {
        // Bounded: a peer that never answers our close_notify costs one
        // pause, not a blocked task.
        NonBlockingScope nb(fd);
        // Records a write that ended early left held go first, also when
        // the session can no longer send its close_notify.
        if (tlsSendHeld(ssl) == 0) {
            tlsPause(fd, SSL_ERROR_WANT_WRITE, kClientPauseTicks);
            tlsSendHeld(ssl);
        }
        for (int i = 0; i < 2; ++i) {
            int r = SSL_shutdown(ssl);
            if (r == 1 || (r == 0 && !awaitPeer))
                break;
            int err = r == 0 ? SSL_ERROR_WANT_READ : SSL_get_error(ssl, r);
            if (!wantsIo(err) || i == 1)
                break;
            tlsPause(fd, err, kClientPauseTicks);
        }
    }
    SSL_free(ssl);
    ERR_clear_error();
}
