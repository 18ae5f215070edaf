// TLS contexts from the parameters and the certificate files: one server
// context shared by the connections while neither changes, a fresh client
// context per connection.
#include "applog.h"
#include "tls.h"
#include "certfiles.h"
#include "fileutil.h"
#include "param_access.h"
#include "paths.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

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
    const long security = paramInt(pk::security, 0);
    const char* list = tlsCipherList(security);
    if (SSL_CTX_set_cipher_list(ctx, list) == 1)
        return;
    // A list the library no longer knows ("LOW" matches nothing in
    // OpenSSL 3) keeps the default list rather than leaving TLS dead.
    if (g_refusedSecurity.exchange(security) != security) {
        LOGF_ERROR("tls", kLogConsole, "cipher list \"%s\" refused, default list kept", list);
        ERR_print_errors_fp(stdout);
    }
    ERR_clear_error();
}

// What a server context is built from: the parameters and the identity and
// times of the imported and the device pair's files.
struct FileStamp {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
    bool operator==(const FileStamp& o) const
    {
        return present == o.present && dev == o.dev && ino == o.ino && size == o.size &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

struct ServerInputs {
    long security = 0;
    std::string sslmethod;
    std::string paths[4];
    FileStamp stamps[4];
    bool operator==(const ServerInputs& o) const
    {
        for (int i = 0; i < 4; ++i)
            if (paths[i] != o.paths[i] || !(stamps[i] == o.stamps[i]))
                return false;
        return security == o.security && sslmethod == o.sslmethod;
    }
};

ServerInputs currentServerInputs()
{
    ServerInputs in;
    in.security = paramInt(pk::security, 0);
    in.sslmethod = paramText(pk::sslmethod);
    const int files[4] = {kPairRows[TLS_PAIR_IMPORTED].key, kPairRows[TLS_PAIR_IMPORTED].cert,
                          kPairRows[TLS_PAIR_DEVICE].key, kPairRows[TLS_PAIR_DEVICE].cert};
    for (int i = 0; i < 4; ++i) {
        in.paths[i] = sysPath(certFile[files[i]]);
        struct stat st;
        if (::stat(in.paths[i].c_str(), &st) == 0) {
            FileStamp& f = in.stamps[i];
            f.present = true;
            f.dev = st.st_dev;
            f.ino = st.st_ino;
            f.size = st.st_size;
            f.mtime = st.st_mtim;
            f.ctime = st.st_ctim;
        }
    }
    return in;
}

// Sessions the shared server context keeps for resumption by session id
// (TLS 1.2 clients without tickets); tickets need no room here.
constexpr long kSessionCacheSize = 256;
const unsigned char kSessionIdContext[] = "appliance";

// The shared server context and what it was built from; the context's own
// reference is dropped when a newer one replaces it, sessions hold theirs.
std::mutex g_serverMutex;
SSL_CTX* g_serverCtx = nullptr;
ServerInputs g_serverInputs;

// A context with everything but the key pair.
SSL_CTX* bareContext(bool server)
{
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!ctx) {
        ERR_print_errors_fp(stdout);
        return nullptr;
    }
    const int minVersion = tlsMinVersion(paramText(pk::sslmethod).c_str());
    if (minVersion)
        SSL_CTX_set_min_proto_version(ctx, minVersion);
    EnableHwEngineClientSSL(ctx);
    applyCipherList(ctx);
    if (server) {
        SSL_CTX_set_session_id_context(ctx, kSessionIdContext, sizeof kSessionIdContext - 1);
        SSL_CTX_sess_set_cache_size(ctx, kSessionCacheSize);
    } else {
        SSL_CTX_load_verify_locations(ctx, nullptr, sysPath(certDir).c_str());
    }
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return ctx;
}

// A client context: the imported pair when it loads, else the device pair.
SSL_CTX* buildClientContext()
{
    SSL_CTX* ctx = bareContext(false);
    if (ctx && !tlsLoadPair(ctx, TLS_PAIR_IMPORTED) && !tlsLoadPair(ctx, TLS_PAIR_DEVICE)) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// A server context with the pair of kind, only when both its files load
// and the key belongs to the certificate: a pair caught while it is being
// written (a new key beside the old certificate, a file cut short) gives
// none.
SSL_CTX* buildServerContext(int kind)
{
    SSL_CTX* ctx = bareContext(true);
    if (!ctx)
        return nullptr;
    if (tlsLoadPair(ctx, kind) && SSL_CTX_check_private_key(ctx) == 1)
        return ctx;
    ERR_clear_error();
    SSL_CTX_free(ctx);
    return nullptr;
}

// Inputs whose pair gave no context while an older context served: they
// keep the older one until a file or setting changes again (no load per
// connection meanwhile).
ServerInputs g_refusedInputs;
bool g_refused = false;

SSL* newServerSession()
{
    // The inputs are read before the files: a change during the build is
    // seen by the next connection, which builds again.
    ServerInputs in = currentServerInputs();
    {
        std::lock_guard<std::mutex> lock(g_serverMutex);
        if (g_serverCtx && (in == g_serverInputs || (g_refused && in == g_refusedInputs)))
            return SSL_new(g_serverCtx);
    }
    // The imported pair when both its files are there, else the device's.
    // Without the files of either pair there is nothing to serve; a pair
    // whose files are there but do not make one is being written.
    const bool imported = in.stamps[0].present && in.stamps[1].present;
    const bool written = imported || (in.stamps[2].present && in.stamps[3].present);
    SSL_CTX* ctx = buildServerContext(imported ? TLS_PAIR_IMPORTED : TLS_PAIR_DEVICE);
    if (!ctx && !written)
        return nullptr;
    SSL_CTX* old = nullptr;
    SSL* ssl = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_serverMutex);
        if (!ctx && g_serverCtx) {
            // The last good pair goes on serving; said once per change.
            if (!(g_refused && in == g_refusedInputs))
                LOGF_ERROR("tls", kLogConsole,
                           "%s key pair does not load or does not match its certificate: "
                           "the last good pair stays in use",
                           imported ? "imported" : "device");
            g_refusedInputs = std::move(in);
            g_refused = true;
            return SSL_new(g_serverCtx);
        }
        if (ctx) {
            old = g_serverCtx;
            g_serverCtx = ctx;
            g_serverInputs = std::move(in);
            g_refused = false;
            ssl = SSL_new(ctx);
        }
    }
    if (!ctx) {
        // Nothing served yet: the device pair rather than none.
        if (!imported)
            return nullptr;
        ctx = buildServerContext(TLS_PAIR_DEVICE);
        if (!ctx)
            return nullptr;
        ServerInputs now = currentServerInputs();
        std::lock_guard<std::mutex> lock(g_serverMutex);
        old = g_serverCtx;
        g_serverCtx = ctx;
        g_serverInputs = std::move(now);
        ssl = SSL_new(ctx);
    }
    SSL_CTX_free(old);
    return ssl;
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
    SSL* ssl;
    if (server) {
        ssl = newServerSession();
    } else {
        SSL_CTX* ctx = buildClientContext();
        if (!ctx)
            return nullptr;
        ssl = SSL_new(ctx);
        // The session holds its own reference: freeing it frees the context.
        SSL_CTX_free(ctx);
    }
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

bool tlsServesPair(SSL* ssl, int kind)
{
    if (!ssl || kind < 0 || kind >= int(sizeof kPairRows / sizeof kPairRows[0]))
        return false;
    X509* served = SSL_get_certificate(ssl);
    if (!served)
        return false;
    FILE* f = std::fopen(sysPath(certFile[kPairRows[kind].cert]).c_str(), "r");
    if (!f)
        return false;
    X509* own = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    const bool same = own && X509_cmp(own, served) == 0;
    X509_free(own);
    return same;
}
