// Library: platform.
// TLS contexts and sessions. Server sessions share one context while the
// parameters and the certificate files (identity, size, times) stay the
// same; it is built again for the next connection after a change, so a
// changed setting or a new certificate applies to the next connection.
// The shared context resumes sessions (tickets, and a cache of 256 by id).
// Client sessions get a fresh context each. Thread-safe.
#pragma once
#include <openssl/types.h>
#include <cstddef>

class Cert;
class TcpConnection;

// Key pair kinds: the device's own, an imported one, a request's.
enum TlsPair { TLS_PAIR_DEVICE = 0, TLS_PAIR_IMPORTED = 1, TLS_PAIR_REQUEST = 2 };

// A session on the current server context, or on a new client context;
// null on failure.
SSL* tlsNew(bool server);
// Server handshake on an accepted socket (at most 20 s). During the
// handshake c->ssl holds the session, so that closing the connection of a
// task ended meanwhile frees it; on failure c->ssl is null again. The
// session keeps the library's read buffer (one record and a little): a
// larger one takes several records per socket read but moves what it read
// ahead to the buffer's start before every record, which costs more.
SSL* tlsAccept(TcpConnection* c);
// Client handshake; with verify, the server certificate must lead to a CA
// of the store and, when expectedHost is given, name that host (or carry
// that address). The last result stays in c->tlsResult. c->ssl as with
// tlsAccept.
SSL* tlsConnect(TcpConnection* c, bool verify, const char* expectedHost);
// Shuts the session down and frees it (and a client session's context):
// the records still held and the close_notify go out; with awaitPeer the
// peer's close_notify is waited for a moment (0.33 s) as well.
void tlsFree(SSL* ssl, bool awaitPeer = true);
// Puts a read buffer of size bytes between the session and its socket:
// one socket read takes as many records as are there, up to size. Call it
// on a session whose handshake is done, from the thread that uses it.
// False when the filter cannot be made (the session reads as before).
bool tlsBufferReads(SSL* ssl, int size);
// True when the session can go on without the socket becoming readable:
// decrypted bytes, a record read ahead, or bytes in the read buffer. Wait
// for the socket only when this is false.
bool tlsReadPending(SSL* ssl);
// Loads the key and certificate chain of a kind; false when either fails.
bool tlsLoadPair(SSL_CTX* ctx, int kind);
// True when the kind's key and certificate load and belong together.
bool tlsCheckPair(int kind);
// True when the server session ssl presents the kind's certificate (the
// first of its file): that pair serves the connection.
bool tlsServesPair(SSL* ssl, int kind);
// The kernel crypto engine for the whole process / a context's client
// certificate (builds without the engine print why once).
void InitHwEngineServerSSL();
void EnableHwEngineClientSSL(SSL_CTX* ctx);
// Start-up: makes sure a device key pair is on its way, seeds OpenSSL.
void tlsBootInit();
// The validity of a self-signed device certificate into c's dates: from
// today (the production month when the clock was never set) for two years.
void setDeviceCertValidity(Cert* c);

// The cipher list of a `security` value and the minimum protocol version
// of an `sslmethod` text (0: no minimum).
const char* tlsCipherList(long security);
int tlsMinVersion(const char* sslmethod);
