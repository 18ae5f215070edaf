// Accepting and connecting TCP streams, TLS inside them, and their end.
#include "tcp.h"
#include "boot_confirm.h"
#include "param_access.h"
#include "tls.h"

#include <openssl/ssl.h>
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
    if (ssl) {
        tlsFree(ssl);
        ssl = nullptr;
    }
    Connection::reset();
}

bool tlsRequired()
{
    return paramOn(pk::dsv_sec);
}
