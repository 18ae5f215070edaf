// Gathering a session's outgoing records: a filter between the session and
// its socket that holds what the session writes while a batch is open, so
// that the records of one frame leave in one socket write instead of one
// write each.
#include "tls_io.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <vector>

namespace {
// The records of a 64 KiB frame and its header with their overhead; a
// longer batch goes out in writes of about this size.
constexpr size_t kHeldMax = 5 * (16384 + 256);

struct Held {
    std::vector<char> bytes;
    size_t sent = 0;    // of bytes, already written
    int gathering = 0;  // open batches
};

Held* heldOf(BIO* b)
{
    return static_cast<Held*>(BIO_get_data(b));
}

// Writes what is held to the next BIO: 1 when nothing is left, else the
// next BIO's result with its retry flags.
int sendHeld(BIO* b, Held* h)
{
    BIO* next = BIO_next(b);
    while (h->sent < h->bytes.size()) {
        const int r = BIO_write(next, h->bytes.data() + h->sent, int(h->bytes.size() - h->sent));
        if (r <= 0) {
            BIO_copy_next_retry(b);
            return r;
        }
        h->sent += size_t(r);
    }
    h->bytes.clear();
    h->sent = 0;
    return 1;
}

int batchWrite(BIO* b, const char* in, int len)
{
    Held* h = heldOf(b);
    BIO* next = BIO_next(b);
    BIO_clear_retry_flags(b);
    if (!h || !next || len < 0)
        return -1;
    // Held bytes go first in every case: order on the wire is the order
    // of the writes.
    if (!h->gathering || h->bytes.size() + size_t(len) > kHeldMax) {
        const int r = sendHeld(b, h);
        if (r <= 0)
            return r;
    }
    if (h->gathering) {
        h->bytes.insert(h->bytes.end(), in, in + len);
        return len;
    }
    const int r = BIO_write(next, in, len);
    BIO_copy_next_retry(b);
    return r;
}

long batchCtrl(BIO* b, int cmd, long num, void* ptr)
{
    Held* h = heldOf(b);
    BIO* next = BIO_next(b);
    switch (cmd) {
    case BIO_CTRL_FLUSH: {
        // The session flushes after handshake messages, key updates and
        // alerts: what is held goes with them.
        BIO_clear_retry_flags(b);
        if (!h || !next)
            return 0;
        const int r = sendHeld(b, h);
        if (r <= 0)
            return r;
        const long f = BIO_ctrl(next, cmd, num, ptr);
        BIO_copy_next_retry(b);
        return f;
    }
    case BIO_CTRL_WPENDING:
        return (h ? long(h->bytes.size() - h->sent) : 0) + (next ? BIO_ctrl(next, cmd, num, ptr) : 0);
    case BIO_CTRL_DUP:
        return 0;
#ifdef BIO_CTRL_SET_KTLS
    case BIO_CTRL_SET_KTLS:
    case BIO_CTRL_GET_KTLS_SEND:
        // Records are encrypted here, never by the kernel.
        return 0;
#endif
    default:
        return next ? BIO_ctrl(next, cmd, num, ptr) : 0;
    }
}

int batchCreate(BIO* b)
{
    BIO_set_data(b, new Held);
    BIO_set_init(b, 1);
    return 1;
}

int batchDestroy(BIO* b)
{
    delete heldOf(b);
    BIO_set_data(b, nullptr);
    BIO_set_init(b, 0);
    return 1;
}

const TlsFilterMethod& batchMethod()
{
    static const TlsFilterMethod m = tlsMakeFilterMethod(
        "record batch", nullptr, batchWrite, batchCtrl, batchCreate, batchDestroy);
    return m;
}

// The session's batch filter, or null (a session on a socket of its own).
Held* sessionHeld(SSL* ssl)
{
    BIO_METHOD* m = batchMethod().method;
    BIO* w = ssl ? SSL_get_wbio(ssl) : nullptr;
    if (!m || !w || BIO_method_type(w) != batchMethod().type)
        return nullptr;
    return heldOf(w);
}
}  // namespace

bool tlsAttachSocket(SSL* ssl, int fd)
{
    BIO_METHOD* m = batchMethod().method;
    if (!m)
        return SSL_set_fd(ssl, fd) == 1;
    BIO* sock = BIO_new_socket(fd, BIO_NOCLOSE);
    BIO* batch = BIO_new(m);
    if (!sock || !batch || BIO_up_ref(sock) != 1) {
        BIO_free(batch);
        BIO_free(sock);
        return false;
    }
    BIO_push(batch, sock);
    // The session reads from the socket directly and owns a reference to
    // each end; freeing it frees both.
    SSL_set_bio(ssl, sock, batch);
    return true;
}

TlsWriteBatch::TlsWriteBatch(SSL* ssl) : held_(sessionHeld(ssl))
{
    if (held_)
        ++static_cast<Held*>(held_)->gathering;
}

TlsWriteBatch::~TlsWriteBatch()
{
    if (held_)
        --static_cast<Held*>(held_)->gathering;
}

int tlsSendHeld(SSL* ssl)
{
    if (!sessionHeld(ssl))
        return 1;
    BIO* w = SSL_get_wbio(ssl);
    if (BIO_flush(w) > 0)
        return 1;
    return BIO_should_retry(w) ? 0 : -1;
}

size_t tlsHeldBytes(SSL* ssl)
{
    Held* h = sessionHeld(ssl);
    return h ? h->bytes.size() - h->sent : 0;
}
