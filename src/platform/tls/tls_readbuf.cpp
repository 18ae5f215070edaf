// Reading a session's socket in large pieces: a filter between the session
// and its socket that takes what the socket holds, up to its buffer, in one
// read and hands the session its record headers and bodies from there. A
// stream of full records costs one system call per buffer instead of one
// (or two) per record.
#include "tls.h"
#include "tls_io.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

struct ReadBuffer {
    std::unique_ptr<char[]> bytes;
    int size = 0;
    int start = 0;  // of the unread bytes
    int end = 0;
};

ReadBuffer* bufferOf(BIO* b)
{
    return static_cast<ReadBuffer*>(BIO_get_data(b));
}

int bufferedRead(BIO* b, char* out, int len)
{
    ReadBuffer* rb = bufferOf(b);
    BIO* next = BIO_next(b);
    BIO_clear_retry_flags(b);
    if (!rb || !next || !out || len < 0)
        return -1;
    if (len == 0)
        return 0;
    if (rb->start == rb->end) {
        rb->start = rb->end = 0;
        // A request as large as the buffer gains nothing from it.
        if (len >= rb->size) {
            const int r = BIO_read(next, out, len);
            BIO_copy_next_retry(b);
            return r;
        }
        if (!rb->bytes)
            rb->bytes.reset(new (std::nothrow) char[size_t(rb->size)]);
        if (!rb->bytes) {
            const int r = BIO_read(next, out, len);
            BIO_copy_next_retry(b);
            return r;
        }
        const int r = BIO_read(next, rb->bytes.get(), rb->size);
        if (r <= 0) {
            BIO_copy_next_retry(b);
            return r;
        }
        rb->end = r;
    }
    const int n = std::min(len, rb->end - rb->start);
    std::memcpy(out, rb->bytes.get() + rb->start, size_t(n));
    rb->start += n;
    return n;
}

int bufferedWrite(BIO* b, const char* in, int len)
{
    BIO* next = BIO_next(b);
    BIO_clear_retry_flags(b);
    if (!next)
        return -1;
    const int r = BIO_write(next, in, len);
    BIO_copy_next_retry(b);
    return r;
}

long bufferedCtrl(BIO* b, int cmd, long num, void* ptr)
{
    ReadBuffer* rb = bufferOf(b);
    BIO* next = BIO_next(b);
    switch (cmd) {
    case BIO_CTRL_PENDING:
        return (rb ? long(rb->end - rb->start) : 0) + (next ? BIO_ctrl(next, cmd, num, ptr) : 0);
    case BIO_CTRL_EOF:
        if (rb && rb->end > rb->start)
            return 0;
        return next ? BIO_ctrl(next, cmd, num, ptr) : 1;
    case BIO_CTRL_DUP:
        return 0;
#ifdef BIO_CTRL_SET_KTLS
    case BIO_CTRL_SET_KTLS:
    case BIO_CTRL_GET_KTLS_RECV:
        // Records are decrypted here, never by the kernel.
        return 0;
#endif
    default:
        return next ? BIO_ctrl(next, cmd, num, ptr) : 0;
    }
}

int bufferedCreate(BIO* b)
{
    BIO_set_data(b, new (std::nothrow) ReadBuffer);
    BIO_set_init(b, 1);
    return 1;
}

int bufferedDestroy(BIO* b)
{
    delete bufferOf(b);
    BIO_set_data(b, nullptr);
    BIO_set_init(b, 0);
    return 1;
}

const TlsFilterMethod& bufferedMethod()
{
    static const TlsFilterMethod m = tlsMakeFilterMethod(
        "read buffer", bufferedRead, bufferedWrite, bufferedCtrl, bufferedCreate, bufferedDestroy);
    return m;
}
}  // namespace

bool tlsBufferReads(SSL* ssl, int size)
{
    BIO_METHOD* m = bufferedMethod().method;
    BIO* sock = ssl ? SSL_get_rbio(ssl) : nullptr;
    if (!m || !sock || size <= 0)
        return false;
    if (BIO_method_type(sock) == bufferedMethod().type)
        return true;
    // Bytes the session read ahead stay in its own buffer and come first;
    // the filter only sees what the socket holds from now on.
    BIO* buffered = BIO_new(m);
    if (!buffered || !bufferOf(buffered) || BIO_up_ref(sock) != 1) {
        BIO_free(buffered);
        return false;
    }
    bufferOf(buffered)->size = size;
    BIO_push(buffered, sock);
    // The session gives up its reference to the bare socket and owns the
    // filter, which holds the one taken above.
    SSL_set0_rbio(ssl, buffered);
    return true;
}

bool tlsReadPending(SSL* ssl)
{
    if (!ssl)
        return false;
    if (SSL_has_pending(ssl))
        return true;
    if (!bufferedMethod().method)
        return false;
    BIO* r = SSL_get_rbio(ssl);
    return r && BIO_method_type(r) == bufferedMethod().type && bufferOf(r) &&
        bufferOf(r)->end > bufferOf(r)->start;
}
