// TLS contexts built fresh for every connection from the parameters and
// the certificate files.
#include "tls.h"
#include "certfiles.h"
#include "fileutil.h"
#include "param_access.h"
#include "paths.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {
struct CipherRow {
    long security;
    const char* list;
};
const CipherRow kCipherRows[] = {
    {1, "LOW"},
    {2, "MEDIUM:RSA+AES128+SHA"},
    {3, "HIGH"},
};

struct VersionRow {
    const char* method;
    int version;
};
const VersionRow kVersionRows[] = {
    {"tls10", TLS1_VERSION},
    {"tls11", TLS1_1_VERSION},
    {"tls12", TLS1_2_VERSION},
    {"tls13", TLS1_3_VERSION},
};

struct PairRow {
    int key;   // certFile index of the key
    int cert;  // certFile index of the certificate chain
};
const PairRow kPairRows[] = {
    {0, 3},  // device
    {1, 4},  // imported
    {2, 5},  // request
};

// The `security` value whose list the library refused last; its error
// queue is printed once, not for every connection.
std::atomic<long> g_refusedSecurity{-1};

void applyCipherList(SSL_CTX* ctx)
{
    const long security = paramInt("security", 0, 0);
    const char* list = tlsCipherList(security);
    if (SSL_CTX_set_cipher_list(ctx, list) == 1)
        return;
    // A list the library no longer knows ("LOW" matches nothing in
    // OpenSSL 3) keeps the default list rather than leaving TLS dead.
    if (g_refusedSecurity.exchange(security) != security) {
        std::printf("cipher list \"%s\" refused, default list kept\n", list);
        ERR_print_errors_fp(stdout);
    }
    ERR_clear_error();
}
}  // namespace

const char* tlsCipherList(long security)
{
    for (const CipherRow& r : kCipherRows)
        if (r.security == security)
            return r.list;
    return "DEFAULT";
}

int tlsMinVersion(const char* sslmethod)
{
    if (sslmethod)
        for (const VersionRow& r : kVersionRows)
            if (std::strcmp(r.method, sslmethod) == 0)
                return r.version;
    return 0;
}

bool tlsLoadPair(SSL_CTX* ctx, int kind)
{
    if (!ctx || kind < 0 || kind >= int(sizeof kPairRows / sizeof kPairRows[0]))
        return false;
    const std::string key = sysPath(certFile[kPairRows[kind].key]);
    const std::string cert = sysPath(certFile[kPairRows[kind].cert]);
    if (fileSize(key.c_str(), nullptr, 0, nullptr) < 0 || fileSize(cert.c_str(), nullptr, 0, nullptr) < 0)
        return false;
    if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
        SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) == 1)
        return true;
    ERR_print_errors_fp(stdout);
    return false;
}

SSL* tlsNew(bool server)
{
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!ctx) {
        ERR_print_errors_fp(stdout);
        return nullptr;
    }
    const int minVersion = tlsMinVersion(paramText("sslmethod").c_str());
    if (minVersion)
        SSL_CTX_set_min_proto_version(ctx, minVersion);
    EnableHwEngineClientSSL(ctx);
    applyCipherList(ctx);
    if (!tlsLoadPair(ctx, TLS_PAIR_IMPORTED) && !tlsLoadPair(ctx, TLS_PAIR_DEVICE)) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    if (!server)
        SSL_CTX_load_verify_locations(ctx, nullptr, sysPath(certDir).c_str());
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL* ssl = SSL_new(ctx);
    // The session holds its own reference: freeing it frees the context.
    SSL_CTX_free(ctx);
    if (!ssl)
        ERR_print_errors_fp(stdout);
    return ssl;
}

bool tlsCheckPair(int kind)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        ERR_print_errors_fp(stdout);
        return false;
    }
    bool ok = tlsLoadPair(ctx, kind) && SSL_CTX_check_private_key(ctx) == 1;
    if (!ok)
        ERR_print_errors_fp(stdout);
    SSL_CTX_free(ctx);
    return ok;
}
