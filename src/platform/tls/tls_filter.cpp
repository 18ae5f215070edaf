// The method of a filter between a session and its socket (the record
// batch, the read buffer).
#include "tls_io.h"

#include <openssl/bio.h>

namespace {
// Callback controls pass straight to the next BIO, so callbacks set on the filter act on the
// socket; with no next BIO the answer is 0.
long passCallbackCtrl(BIO* b, int cmd, BIO_info_cb* fp)
{
    BIO* next = BIO_next(b);
    return next ? BIO_callback_ctrl(next, cmd, fp) : 0;
}
}  // namespace

TlsFilterMethod tlsMakeFilterMethod(const char* name, int (*read)(BIO*, char*, int),
                                    int (*write)(BIO*, const char*, int),
                                    long (*ctrl)(BIO*, int, long, void*), int (*create)(BIO*),
                                    int (*destroy)(BIO*))
{
    TlsFilterMethod made;
    // Each call draws a fresh type number with the filter bit set; sessionHeld compares a
    // session's write BIO against it.
    const int type = BIO_get_new_index() | BIO_TYPE_FILTER;
    BIO_METHOD* m = BIO_meth_new(type, name);
    if (m && (!read || BIO_meth_set_read(m, read) == 1) &&
        (!write || BIO_meth_set_write(m, write) == 1) && BIO_meth_set_ctrl(m, ctrl) == 1 &&
        BIO_meth_set_callback_ctrl(m, passCallbackCtrl) == 1 &&
        BIO_meth_set_create(m, create) == 1 && BIO_meth_set_destroy(m, destroy) == 1) {
        made.method = m;
        made.type = type;
        return made;
    }
    // When any setter fails, the method is freed and made goes back without the method or type
    // assigned here.
    BIO_meth_free(m);
    return made;
}
