// Waiting for a TLS session's socket, shared by the handshakes and the
// TCP reads and writes, and the batching of a session's outgoing records.
#pragma once
#include <openssl/bio.h>
#include <openssl/types.h>
#include <cstddef>
#include <cstdint>

// Waits up to ticks (negative: for ever) for fd to become ready in the
// direction TLS asked for (an SSL_ERROR_WANT_* value). Inside a task its
// messages are handled meanwhile; PM_FIN ends the task there.
void tlsPause(int fd, int want, int64_t ticks);

// Puts fd into non-blocking mode for the life of the object, so that a
// TLS call waiting for data returns instead of blocking. A descriptor the
// caller knows to be non-blocking (known) is left alone unasked.
class NonBlockingScope {
public:
    explicit NonBlockingScope(int fd, bool known = false);
    ~NonBlockingScope();
    NonBlockingScope(const NonBlockingScope&) = delete;
    NonBlockingScope& operator=(const NonBlockingScope&) = delete;

private:
    int fd_;
    bool changed_;
};

// Connects the session to fd (not closed with the session) through the
// record batch filter. False when the BIOs cannot be made.
bool tlsAttachSocket(SSL* ssl, int fd);

// While a batch is open, the records the session writes are held instead
// of written one socket write each; the session itself sends what is held
// whenever it flushes (handshake messages, key updates, alerts, so also at
// shutdown), and every write outside a batch sends it first. The owner of
// a batch sends what is held with tlsSendHeld before the peer needs it
// (the end of a frame or of a write call). A session's batch is used by
// the thread that uses the session.
class TlsWriteBatch {
public:
    explicit TlsWriteBatch(SSL* ssl);
    ~TlsWriteBatch();
    TlsWriteBatch(const TlsWriteBatch&) = delete;
    TlsWriteBatch& operator=(const TlsWriteBatch&) = delete;

private:
    void* held_;
};

// Writes what the session holds without waiting: 1 when nothing is left
// (also for a session without the filter), 0 when the socket is full, -1
// broken.
int tlsSendHeld(SSL* ssl);
// Bytes held and not yet written.
size_t tlsHeldBytes(SSL* ssl);

// A filter BIO's method with a type of its own, made once by its owner
// (a function-local static): the functions given, a callback control that
// passes to the next BIO. method is null when it cannot be made.
struct TlsFilterMethod {
    BIO_METHOD* method = nullptr;
    int type = 0;
};
TlsFilterMethod tlsMakeFilterMethod(const char* name, int (*read)(BIO*, char*, int),
                                    int (*write)(BIO*, const char*, int),
                                    long (*ctrl)(BIO*, int, long, void*), int (*create)(BIO*),
                                    int (*destroy)(BIO*));
