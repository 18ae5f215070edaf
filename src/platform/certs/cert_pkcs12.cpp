// Importing a PKCS#12 file as the imported key pair.
#include "applog.h"
#include "cert.h"
#include "cert_files.h"
#include "ossl_compat.h"
#include "paths.h"
#include "supportinfo.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {
// Writes a PEM file through a temporary next to it; the old file stays
// untouched unless the new one was written whole.
bool writePem(const char* appliancePath, int mode, EVP_PKEY* key, X509* leaf, STACK_OF(X509)* ca)
{
    // Key, leaf and chain are written in that order. Flush and fsync come before the rename, so
    // the renamed file is complete on disk.
    const std::string target = sysPath(appliancePath);
    std::string tmp;
    int fd = certTempFile(target, mode, tmp);
    if (fd < 0) {
        LOGF_ERROR("certs", kLogConsole, "Error opening file %s", target.c_str());
        return false;
    }
    // With BIO_CLOSE, freeing the BIO closes fd; when no BIO was made, fd is closed directly.
    BIO* out = BIO_new_fd(fd, BIO_CLOSE);
    bool ok = out != nullptr;
    if (ok && key)
        ok = PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (ok && leaf)
        ok = PEM_write_bio_X509(out, leaf) == 1;
    for (int i = 0; ok && ca && i < sk_X509_num(ca); ++i)
        ok = PEM_write_bio_X509(out, sk_X509_value(ca, i)) == 1;
    if (ok)
        ok = BIO_flush(out) == 1 && fsync(fd) == 0;
    if (out)
        BIO_free(out);
    else
        close(fd);
    if (ok)
        ok = rename(tmp.c_str(), target.c_str()) == 0;
    if (!ok) {
        unlink(tmp.c_str());
        LOGF_ERROR("certs", kLogConsole, "Error opening file %s", target.c_str());
    }
    return ok;
}
}  // namespace

// Takes fd over at once and sets the caller's copy to -1, so the caller must not close it. fdopen
// and fclose close it here on every path past the first check.
bool importPkcs12(int& fd, const char* password)
{
    if (fd < 0) {
        LOGF_ERROR("certs", kLogConsole, "Error illegal file:%d", fd);
        return false;
    }
    const int taken = fd;
    fd = -1;
    FILE* f = fdopen(taken, "rb");
    if (!f) {
        LOGF_ERROR("certs", kLogConsole, "Error open file:%d %m", taken);
        close(taken);
        return false;
    }
    osslLoadPkcs12Algorithms();
    // rewind makes the read start at the beginning, whatever the current position of fd.
    std::rewind(f);
    PKCS12* p12 = d2i_PKCS12_fp(f, nullptr);
    std::fclose(f);
    if (!p12) {
        LOGF_ERROR("certs", kLogConsole, "Error reading PKCS#12 file");
        ERR_print_errors_fp(stdout);
        return false;
    }
    EVP_PKEY* key = nullptr;
    X509* leaf = nullptr;
    STACK_OF(X509)* ca = nullptr;
    // A null password is tried as the empty string. A file without a key or leaf is refused; the
    // CA chain may be absent.
    const int parsed = PKCS12_parse(p12, password ? password : "", &key, &leaf, &ca);
    PKCS12_free(p12);
    if (parsed != 1 || !key || !leaf) {
        LOGF_ERROR("certs", kLogConsole, "Error parsing PKCS#12 file");
        ERR_print_errors_fp(stdout);
        EVP_PKEY_free(key);
        X509_free(leaf);
        sk_X509_pop_free(ca, X509_free);
        return false;
    }
    osslCaInFileOrder(ca);
    // The key file (index 1) is written and backed up first. The certificate with its chain goes
    // to index 4 only after that, and certBackupHook runs only when both writes succeeded.
    bool ok = writePem(certFile[1], 0600, key, nullptr, nullptr);
    if (ok) {
        sdCardBUp(certFile[1]);
        ok = writePem(certFile[4], 0600, nullptr, leaf, ca);
        if (ok)
            sdCardBUp(certFile[4]);
    }
    EVP_PKEY_free(key);
    X509_free(leaf);
    sk_X509_pop_free(ca, X509_free);
    if (!ok)
        return false;
    certBackupHook();
    return true;
}
