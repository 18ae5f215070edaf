// The kernel crypto device through OpenSSL's "devcrypto" engine. Builds
// without the engine (WITH_DEVCRYPTO off: Debian's OpenSSL has none) say
// once that it is missing.
#include "applog.h"
#include "tls.h"

#include <openssl/ssl.h>
#include <atomic>
#include <cstdio>

namespace {
constexpr const char* kEngineId = "devcrypto";

void notFound(const char* fn)
{
    LOGF_ERROR("tls", kLogConsole, "%s() can not find engine Id: %s", fn, kEngineId);
}
}  // namespace

#ifdef WITH_DEVCRYPTO
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/engine.h>

void InitHwEngineServerSSL()
{
    ENGINE_load_builtin_engines();
    // ENGINE_by_id gives a structural reference, released by ENGINE_free below on every path once
    // the engine is found.
    ENGINE* e = ENGINE_by_id(kEngineId);
    if (!e) {
        notFound("InitHwEngineServerSSL");
        return;
    }
    // ENGINE_init takes a working reference, and the engine becomes the default for every method
    // but random numbers, which stay with OpenSSL's own generator. After success ENGINE_finish
    // drops our working reference, since the defaults hold their own.
    if (!ENGINE_init(e) || !ENGINE_set_default(e, ENGINE_METHOD_ALL & ~ENGINE_METHOD_RAND))
        LOGF_ERROR("tls", kLogConsole, "%s() can not activate engine: %s", "InitHwEngineServerSSL",
                   kEngineId);
    else
        ENGINE_finish(e);
    ENGINE_free(e);
}

void EnableHwEngineClientSSL(SSL_CTX* ctx)
{
    // A static atomic flag shared by all threads; exchange lets only the first caller that misses
    // the engine log it.
    static std::atomic<bool> reported{false};
    ENGINE* e = ENGINE_by_id(kEngineId);
    if (!e) {
        // Once per process, not once per connection.
        if (!reported.exchange(true))
            notFound("EnableHwEngineClientSSL");
        return;
    }
    if (SSL_CTX_set_client_cert_engine(ctx, e) != 1)
        LOGF_ERROR("tls", kLogConsole, "%s() can not activate engine: %s",
                   "EnableHwEngineClientSSL", kEngineId);
    // The context keeps its own reference, so ours is dropped here.
    ENGINE_free(e);
}
#pragma GCC diagnostic pop
#else

// Without the engine, start-up only reports the absence, once.
void InitHwEngineServerSSL()
{
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true))
        notFound("InitHwEngineServerSSL");
}

void EnableHwEngineClientSSL(SSL_CTX*) {}
#endif
