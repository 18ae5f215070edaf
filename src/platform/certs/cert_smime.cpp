// S/MIME signing and encryption of notification mails.
#include "cert.h"
#include "iobuffer.h"
#include "param_access.h"
#include "paths.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {
// The in-memory variant refuses results of this size or more (1048576 bytes).
constexpr long kMaxMemoryResult = 1 << 20;

// Encodes in into out; true when the whole result was written.
bool encode(BIO* in, BIO* out)
{
    // With smtp_encrypt set, the mail is encrypted with triple DES for the certificate in file
    // index 7. Otherwise it gets a detached signature made with the pair from Cert::loadPair.
    // Lines end in CRLF.
    int flags = PKCS7_TEXT | PKCS7_CRLFEOL;
    PKCS7* p7 = nullptr;
    if (paramOn(pk::smtp_encrypt)) {
        FILE* f = std::fopen(sysPath(certFile[7]).c_str(), "r");
        X509* recip = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
        if (f)
            std::fclose(f);
        if (!recip)
            return false;
        STACK_OF(X509)* to = sk_X509_new_null();
        // After a successful push the stack owns recip and pop_free releases it; when the push
        // fails, recip is freed on its own.
        if (to && sk_X509_push(to, recip))
            p7 = PKCS7_encrypt(to, in, EVP_des_ede3_cbc(), flags);
        else
            X509_free(recip);
        sk_X509_pop_free(to, X509_free);
    } else {
        EVP_PKEY* key = nullptr;
        X509* me = nullptr;
        if (!Cert::loadPair(&key, &me))
            return false;
        flags |= PKCS7_DETACHED;
        // Without the setting the signer's certificate stays out of the mail.
        int signFlags = flags | (paramOn(pk::smtp_attpkey) ? 0 : PKCS7_NOCERTS);
        p7 = PKCS7_sign(me, key, nullptr, in, signFlags);
        EVP_PKEY_free(key);
        X509_free(me);
        // The detached data is read again for the clear-text part.
        if (p7 && BIO_reset(in) < 0) {
            PKCS7_free(p7);
            p7 = nullptr;
        }
    }
    if (!p7) {
        ERR_print_errors_fp(stdout);
        return false;
    }
    // In the signing case, in supplies the clear-text part next to the detached signature.
    bool ok = SMIME_write_PKCS7(out, p7, in, flags) == 1 && BIO_flush(out) == 1;
    PKCS7_free(p7);
    return ok;
}
}  // namespace

bool smimeEncode(const char* inPath, const char* outPath)
{
    if (!inPath || !outPath)
        return false;
    BIO* in = BIO_new_file(inPath, "rb");
    if (!in)
        return false;
    BIO* out = BIO_new_file(outPath, "wb");
    bool ok = out && encode(in, out);
    BIO_free(in);
    BIO_free(out);
    return ok;
}

// whole gets the full encoded length even when out is smaller, and the copy stops at out.capacity.
// With a capacity of 4096 and a 6000-byte result, out.length is 4096, whole is 6000 and the call
// returns true.
bool smimeEncode(const char* data, size_t length, ioBuffer& out, size_t* whole)
{
    if (whole)
        *whole = 0;
    // BIO_new_mem_buf takes an int length, hence the INT32_MAX limit.
    if (!data || length > size_t(INT32_MAX))
        return false;
    BIO* in = BIO_new_mem_buf(data, int(length));
    BIO* mem = BIO_new(BIO_s_mem());
    bool ok = in && mem && encode(in, mem);
    if (ok) {
        char* p = nullptr;
        long n = BIO_get_mem_data(mem, &p);
        if (whole)
            *whole = size_t(n);
        ok = n < kMaxMemoryResult;
        if (ok) {
            long fit = n < out.capacity ? n : out.capacity;
            if (fit > 0)
                std::memcpy(out.base, p, size_t(fit));
            out.data = out.base;
            out.length = int(fit > 0 ? fit : 0);
        }
    }
    BIO_free(in);
    BIO_free(mem);
    return ok;
}
