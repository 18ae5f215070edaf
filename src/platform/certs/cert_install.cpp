// Installing uploads, deleting files and restoring them from the SD card.
#include "applog.h"
#include "cert.h"
#include "sdslot.h"
#include "cert_files.h"
#include "fileutil.h"
#include "moni.h"
#include "paths.h"
#include "supportinfo.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <cerrno>

namespace {
constexpr off_t kMaxUpload = 20480;
constexpr size_t kCopyBlock = 256;

// Copies fd from its start into the new file out; false on any failure.
bool copyUpload(int fd, int out)
{
    char buf[kCopyBlock];
    off_t at = 0;
    for (;;) {
        ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!writeAll(out, buf, size_t(n))) {
            LOGF_ERROR("certs", kLogStderr, "CertRdWrite: %s", std::strerror(errno));
            return false;
        }
        at += n;
    }
}

void logSkipped(const char* path, const char* why)
{
    if (moniEnabled(MONI_ERR))
        LOGF_ERROR("certs", kLogMoni | MONI_ERR, "Certificate restore: %s skipped (%s).", path,
                   why);
}
}  // namespace

bool CertRdWrite(int index, int fd)
{
    if (fd < 0 || index < 0 || index > kCertCaIndex)
        return false;
    struct stat st{};
    if (fstat(fd, &st) != 0 || st.st_size > kMaxUpload)
        return false;
    std::string appliancePath;
    if (index == kCertCaIndex) {
        Cert::release();
        if (!Cert::parse(kCertCaIndex, nullptr, fd))
            return false;
        char name[32];
        std::snprintf(name, sizeof name, "/%08lx.0", Cert::oHash.load());
        appliancePath = std::string(certDir) + name;
    } else {
        appliancePath = certFile[index];
    }
    const std::string target = sysPath(appliancePath);
    const int mode = (index >= 3 && index <= 6) ? 0744 : 0700;
    std::string tmp;
    int out = certTempFile(target, mode, tmp);
    if (out < 0) {
        LOGF_ERROR("certs", kLogStderr, "CertRdWrite: %s", std::strerror(errno));
        return false;
    }
    bool ok = copyUpload(fd, out);
    if (close(out) != 0)
        ok = false;
    // The new file must be what it claims before it replaces the old one.
    if (ok && index >= 3 && index <= 7)
        ok = Cert::parse(index, tmp.c_str());
    if (ok && rename(tmp.c_str(), target.c_str()) != 0)
        ok = false;
    if (!ok) {
        unlink(tmp.c_str());
        return false;
    }
    sdCardBUp(appliancePath.c_str());
    certBackupHook();
    if (index == kCertCaIndex)
        return true;
    Cert::release();
    return Cert::parse(index);
}

bool certDelete(int index, const char* name)
{
    if (index < 0 || index > kCertCaIndex)
        return false;
    if (index == kCertCaIndex && !certCaName(name))
        return false;
    if (index < kCertCaIndex) {
        unlink(sysPath(certFile[index]).c_str());
    } else {
        unlink(certCaPath(name, false).c_str());
        unlink(certCaPath(name, true).c_str());
    }
    if (certCardInUse()) {
        withWritableCard([&] {
            if (index < kCertCaIndex) {
                // The card file lies at the same path below the card.
                unlink(sysPath(std::string("/var/slot1") + (certFile[index] + std::strlen(certDir))).c_str());
            } else {
                unlink(sysPath(std::string("/var/slot1/") + name).c_str());
                unlink(sysPath(std::string("/var/slot1/802.1x/") + name).c_str());
            }
            return true;
        });
    }
    return true;
}

namespace {
// The CA certificate names ("%08lx.0") of a directory.
std::vector<std::string> caNames(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (certCaName(e->d_name))
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}
}  // namespace

void certDeleteAll()
{
    for (int i = 0; i < kCertCaIndex; ++i)
        certDelete(i);
    for (bool eap : {false, true})
        for (const std::string& name :
             caNames(sysPath(std::string(certDir) + (eap ? "/802.1x" : ""))))
            certDelete(kCertCaIndex, name.c_str());
    // A CA that was deleted here while the card was out still has its card
    // copy: it would come back at the next cold start.
    if (certCardInUse()) {
        withWritableCard([] {
            for (const char* dir : {"/var/slot1", "/var/slot1/802.1x"})
                for (const std::string& name : caNames(sysPath(dir)))
                    unlink(sysPath(std::string(dir) + "/" + name).c_str());
            return true;
        });
    }
}

namespace {
// Key and certificate (or request) files that belong together.
bool formPair(const std::string& keyPath, const std::string& certPath, bool request)
{
    FILE* kf = std::fopen(keyPath.c_str(), "r");
    FILE* cf = std::fopen(certPath.c_str(), "r");
    EVP_PKEY* key = kf ? PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr) : nullptr;
    bool ok = false;
    if (key && cf) {
        if (request) {
            X509_REQ* r = PEM_read_X509_REQ(cf, nullptr, nullptr, nullptr);
            ok = r && X509_REQ_check_private_key(r, key) == 1;
            X509_REQ_free(r);
        } else {
            X509* x = PEM_read_X509(cf, nullptr, nullptr, nullptr);
            ok = x && X509_check_private_key(x, key) == 1;
            X509_free(x);
        }
    }
    EVP_PKEY_free(key);
    if (kf)
        std::fclose(kf);
    if (cf)
        std::fclose(cf);
    return ok;
}

bool exists(const std::string& p)
{
    struct stat st{};
    return stat(p.c_str(), &st) == 0;
}

std::string baseName(const char* appliancePath)
{
    const char* s = std::strrchr(appliancePath, '/');
    return s ? s + 1 : appliancePath;
}

// Copies a fixed file back; a failed copy leaves no target.
void restoreFixed(const std::string& dir, int index)
{
    const std::string from = dir + "/" + baseName(certFile[index]);
    const std::string to = sysPath(certFile[index]);
    unlink(to.c_str());
    if (!copyFile(from.c_str(), to.c_str(), index == 1 || index == 2, nullptr))
        unlink(to.c_str());
}

// Copies the CA certificates of one card directory; with firstFailureEnds
// the first failed copy ends the walk with false.
bool restoreCas(const std::string& from, bool eap)
{
    glob_t g{};
    const std::string pattern = from + "/????????.0";
    bool ok = true;
    if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) {
            const char* src = g.gl_pathv[i];
            const char* name = std::strrchr(src, '/') + 1;
            if (!certCaName(name))
                continue;
            if (!Cert::parse(kCertCaIndex, src)) {
                logSkipped(src, "not a certificate");
                continue;
            }
            const std::string to = certCaPath(name, eap);
            if (!copyFile(src, to.c_str(), false, nullptr)) {
                unlink(to.c_str());
                if (eap) {
                    ok = false;
                    break;
                }
            }
        }
    }
    globfree(&g);
    return ok;
}
}  // namespace

bool restoreCertsFromSd(const char* dir)
{
    if (!dir)
        return false;
    const std::string d = sysPath(dir);
    auto card = [&](int i) { return d + "/" + baseName(certFile[i]); };

    // The imported pair only as a pair: a key with a foreign certificate
    // would stop TLS.
    if (exists(card(1)) || exists(card(4))) {
        if (formPair(card(1), card(4), false)) {
            restoreFixed(d, 1);
            restoreFixed(d, 4);
        } else {
            logSkipped(card(4).c_str(), "key and certificate are no pair");
        }
    }
    // The request's key with the request, and the certificate issued for
    // it only when it fits that key.
    if (exists(card(2)) || exists(card(6))) {
        if (formPair(card(2), card(6), true)) {
            restoreFixed(d, 2);
            restoreFixed(d, 6);
            if (exists(card(5))) {
                if (formPair(card(2), card(5), false))
                    restoreFixed(d, 5);
                else
                    logSkipped(card(5).c_str(), "not issued for the request key");
            }
        } else {
            logSkipped(card(6).c_str(), "key and request are no pair");
        }
    } else if (exists(card(5))) {
        logSkipped(card(5).c_str(), "no request key");
    }
    for (int i : {7, 8})
        if (exists(card(i)))
            restoreFixed(d, i);

    restoreCas(d, false);
    if (!exists(d + "/802.1x"))
        return true;
    mkdir(sysPath(std::string(certDir) + "/802.1x").c_str(), 0755);
    return restoreCas(d + "/802.1x", true);
}
