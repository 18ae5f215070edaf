// The OpenSSL version differences of the certificate store.
#include "ossl_compat.h"

#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <mutex>

#if OPENSSL_VERSION_NUMBER >= 0x30000000L
#include <openssl/provider.h>

#include <cstdlib>

namespace {
OSSL_PROVIDER* g_legacy = nullptr;
OSSL_PROVIDER* g_default = nullptr;

void unloadProviders()
{
    if (g_legacy)
        OSSL_PROVIDER_unload(g_legacy);
    if (g_default)
        OSSL_PROVIDER_unload(g_default);
    g_legacy = g_default = nullptr;
}
}  // namespace
#endif

void osslLoadPkcs12Algorithms()
{
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    // RC2-40 and 3DES-SHA1 key derivation sit in the "legacy" provider;
    // loading one provider explicitly ends the implicit default, so both.
    static std::once_flag once;
    std::call_once(once, [] {
        g_legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        g_default = OSSL_PROVIDER_load(nullptr, "default");
        // Handed back before the library's own clean-up at exit runs.
        std::atexit(unloadProviders);
    });
#endif
}

void osslCaInFileOrder(STACK_OF(X509)* ca)
{
#if OPENSSL_VERSION_NUMBER < 0x30000000L
    // 1.1.1 hands the list back last first.
    if (!ca)
        return;
    int n = sk_X509_num(ca);
    for (int i = 0; i < n / 2; ++i) {
        X509* a = sk_X509_value(ca, i);
        X509* b = sk_X509_value(ca, n - 1 - i);
        sk_X509_set(ca, i, b);
        sk_X509_set(ca, n - 1 - i, a);
    }
#else
    (void)ca;
#endif
}

EVP_PKEY* osslRsaKeygen(int bits)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx && EVP_PKEY_keygen_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) > 0) {
        // 65537 is the default exponent of both versions.
        if (EVP_PKEY_keygen(ctx, &key) <= 0)
            key = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    return key;
}

bool osslWriteRsaKey(BIO* out, EVP_PKEY* key)
{
    return key && PEM_write_bio_PrivateKey_traditional(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

int osslKeyBits(const EVP_PKEY* key)
{
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    return EVP_PKEY_get_bits(key);
#else
    return EVP_PKEY_bits(const_cast<EVP_PKEY*>(key));
#endif
}
