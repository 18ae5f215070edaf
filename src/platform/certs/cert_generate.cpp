// Making the device's own key with a self-signed certificate or a
// certificate request, in a task of its own.
#include "applog.h"
#include "cert.h"
#include "cert_files.h"
#include "moni.h"
#include "ossl_compat.h"
#include "paths.h"
#include "supportinfo.h"
#include "task.h"
#include "ticks.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <atomic>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {
// This mode value selects a certificate request; every other mode makes a self-signed certificate.
constexpr int kRequestMode = 6;
// 372 is 12*31, and month*31+day runs from 32 to 403, which is a span under 372, so the weighted
// sum keeps date order. For example, 2024-12-31 scores 2024*372+403 and 2025-01-01 scores
// 2024*372+404.
constexpr int kYearWeight = 372;
constexpr int kMonthWeight = 31;
constexpr int kSerialBits = 127;

// atoi turns a missing or non-numeric attribute into 0, which isValidDate rejects.
int number(const Cert* c, const char* key)
{
    return std::atoi(c->attribute(Cert::attribIndex(key)).c_str());
}

std::string value(const Cert* c, const char* key)
{
    return c->attribute(Cert::attribIndex(key));
}

// The values a generation was accepted with.
using Accepted = std::vector<std::string>;

// An unknown key (index -1) or an index past the snapshot gives an empty string, which addEntry
// leaves out.
std::string value(const Accepted& a, const char* key)
{
    const int i = Cert::attribIndex(key);
    return i >= 0 && size_t(i) < a.size() ? a[size_t(i)] : std::string();
}

int number(const Accepted& a, const char* key)
{
    return std::atoi(value(a, key).c_str());
}

// A fresh serial for every certificate: 127 random bits with the top one
// set, so the number is positive and always 16 bytes long. Two certificates
// of one issuer never share a serial, also when the issuer's name stays the
// same across generations and factory resets (clients keep a certificate by
// issuer and serial and refuse a different one under the same pair).
bool randomSerial(ASN1_INTEGER* serial)
{
    BIGNUM* n = BN_new();
    bool ok = n && BN_rand(n, kSerialBits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1 &&
              BN_to_ASN1_INTEGER(n, serial) != nullptr;
    BN_free(n);
    return ok;
}

void addEntry(X509_NAME* name, const char* field, const std::string& v)
{
    // An empty value is refused by OpenSSL: the component is left out.
    if (v.empty())
        return;
    // The result is not checked. A length of -1 makes OpenSSL measure the string itself.
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.c_str()),
                               -1, -1, 0);
}

X509_NAME* subjectName(const Accepted& c)
{
    X509_NAME* n = X509_NAME_new();
    if (!n)
        return nullptr;
    addEntry(n, "C", value(c, "ctry"));
    addEntry(n, "ST", value(c, "sn"));
    addEntry(n, "L", value(c, "ln"));
    addEntry(n, "O", value(c, "on"));
    addEntry(n, "OU", value(c, "ou"));
    addEntry(n, "CN", value(c, "cn"));
    // Each '/'-separated piece becomes its own DC, in order. "example/com" gives DC=example and
    // DC=com, and an empty piece from "a//b" is skipped.
    std::string dc = value(c, "dc");
    size_t at = 0;
    while (at <= dc.size()) {
        size_t slash = dc.find('/', at);
        if (slash == std::string::npos)
            slash = dc.size();
        addEntry(n, "DC", dc.substr(at, slash - at));
        at = slash + 1;
    }
    addEntry(n, "emailAddress", value(c, "mail"));
    return n;
}

bool addRequestExtensions(X509_REQ* req, const std::string& san)
{
    // Without alternative names the request gets no extensions at all, not even the basic
    // constraints or the key usage.
    if (san.empty())
        return true;
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, nullptr, nullptr, req, nullptr, 0);
    const struct {
        int nid;
        const char* v;
    } rows[] = {
        {NID_subject_alt_name, san.c_str()},
        {NID_basic_constraints, "CA:FALSE"},
        {NID_ext_key_usage, "serverAuth,clientAuth"},
        {NID_key_usage, "digitalSignature, nonRepudiation, keyEncipherment"},
    };
    bool ok = exts != nullptr;
    for (const auto& r : rows) {
        if (!ok)
            break;
        X509_EXTENSION* e = X509V3_EXT_nconf_nid(nullptr, &ctx, r.nid, r.v);
        // A created extension that could not be pushed is freed here. The pushed ones are freed by
        // pop_free below on every path.
        ok = e && sk_X509_EXTENSION_push(exts, e);
        if (!ok)
            X509_EXTENSION_free(e);
    }
    if (ok)
        ok = X509_REQ_add_extensions(req, exts) == 1;
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    return ok;
}

bool setTime(ASN1_TIME* t, int y, int m, int d)
{
    // Midnight; GeneralizedTime from 2050 on, UTCTime before.
    char s[32];
    // For example, 2030, 6, 1 gives "20300601000000Z".
    std::snprintf(s, sizeof s, "%04d%02d%02d000000Z", y, m, d);
    return ASN1_TIME_set_string_X509(t, s) == 1;
}

X509* selfSigned(const Accepted& c, X509_REQ* req, EVP_PKEY* key)
{
    X509* x = X509_new();
    if (!x)
        return nullptr;
    // The value 2 means X.509 v3, because versions count from 0.
    bool ok = X509_set_version(x, 2) == 1;
    ok = ok && randomSerial(X509_get_serialNumber(x));
    // Issuer and subject are both the request's subject, which makes the certificate self-signed.
    ok = ok && X509_set_issuer_name(x, X509_REQ_get_subject_name(req)) == 1;
    ok = ok && X509_set_subject_name(x, X509_REQ_get_subject_name(req)) == 1;
    ok = ok && setTime(X509_getm_notBefore(x), number(c, "syear"), number(c, "smon"), number(c, "sday"));
    ok = ok && setTime(X509_getm_notAfter(x), number(c, "eyear"), number(c, "emon"), number(c, "eday"));
    ok = ok && X509_set_pubkey(x, key) == 1;
    if (ok) {
        // This returns a new stack, or null when the request has no extensions. X509_add_ext adds
        // copies, so the stack is freed afterwards.
        STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
        for (int i = 0; ok && exts && i < sk_X509_EXTENSION_num(exts); ++i)
            ok = X509_add_ext(x, sk_X509_EXTENSION_value(exts, i), -1) == 1;
        sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    }
    X509V3_CTX ctx;
    // The certificate is its own issuer in this context. The subject key identifier is added
    // before "keyid:always", which takes the issuer's key identifier, so the order must stay.
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (auto r : {std::pair<int, const char*>{NID_subject_key_identifier, "hash"},
                   std::pair<int, const char*>{NID_authority_key_identifier, "keyid:always"}}) {
        if (!ok)
            break;
        X509_EXTENSION* e = X509V3_EXT_nconf_nid(nullptr, &ctx, r.first, r.second);
        ok = e && X509_add_ext(x, e, -1) == 1;
        // The extension is freed after every attempt, because X509_add_ext keeps its own copy.
        X509_EXTENSION_free(e);
    }
    ok = ok && X509_sign(x, key, EVP_sha256()) > 0;
    if (!ok) {
        X509_free(x);
        return nullptr;
    }
    return x;
}

// Writes what fill puts into a BIO into a temporary next to the target.
template <typename Fill>
bool writeTemp(const std::string& target, int mode, std::string& tmp, Fill fill)
{
    int fd = certTempFile(target, mode, tmp);
    if (fd < 0)
        return false;
    // With BIO_CLOSE the BIO owns the descriptor, and BIO_free closes it. If the BIO cannot be
    // made, the descriptor and the temporary are dropped by hand.
    BIO* b = BIO_new_fd(fd, BIO_CLOSE);
    if (!b) {
        close(fd);
        unlink(tmp.c_str());
        return false;
    }
    // fsync runs while the BIO still holds the descriptor open, so the data is on disk before any
    // rename.
    bool ok = fill(b) && BIO_flush(b) == 1 && fsync(fd) == 0;
    BIO_free(b);
    if (!ok)
        unlink(tmp.c_str());
    return ok;
}

// One generation; the existing files change only when all of it worked.
bool generate(const Accepted& c, int mode, int bits)
{
    const bool request = mode == kRequestMode;
    // The tick count is mixed into the random pool with an entropy estimate of 0. Byte i takes
    // tick byte i%8, XORed with i.
    const int64_t t = getTicks();
    unsigned char mix[20];
    for (size_t i = 0; i < sizeof mix; ++i)
        mix[i] = static_cast<unsigned char>(t >> ((i % 8) * 8)) ^ static_cast<unsigned char>(i);
    RAND_add(mix, sizeof mix, 0.0);

    EVP_PKEY* key = osslRsaKeygen(bits);
    // Each step depends on the one before it: without a key there is no request, and ok stays
    // false.
    X509_REQ* req = key ? X509_REQ_new() : nullptr;
    X509* x = nullptr;
    bool ok = req != nullptr;
    if (ok) {
        X509_NAME* n = subjectName(c);
        ok = n && X509_REQ_set_subject_name(req, n) == 1;
        // The request keeps its own copy of the name, so ours is freed on every path.
        X509_NAME_free(n);
        ok = ok && X509_REQ_set_version(req, 0) == 1 && addRequestExtensions(req, value(c, "san")) &&
             X509_REQ_set_pubkey(req, key) == 1;
    }
    // Only request mode signs the request. Otherwise the unsigned request serves as the template
    // for the certificate's names and extensions.
    if (ok && request)
        ok = X509_REQ_sign(req, key, EVP_sha256()) > 0;
    if (ok && !request)
        ok = (x = selfSigned(c, req, key)) != nullptr;

    // Request mode uses entries 2 and 6 of certFile; self-signed mode uses entries 0 and 3.
    const char* keyFile = certFile[request ? 2 : 0];
    const char* outFile = certFile[request ? 6 : 3];
    const std::string keyPath = sysPath(keyFile), outPath = sysPath(outFile);
    std::string keyTmp, outTmp;
    if (ok)
        ok = writeTemp(keyPath, 0600, keyTmp, [&](BIO* b) { return osslWriteRsaKey(b, key); });
    if (ok) {
        ok = writeTemp(outPath, 0644, outTmp, [&](BIO* b) {
            return request ? PEM_write_bio_X509_REQ(b, req) == 1 : PEM_write_bio_X509(b, x) == 1;
        });
        // writeTemp has already removed its own temporary, so only the key's temporary is left to
        // remove.
        if (!ok)
            unlink(keyTmp.c_str());
    }
    // The certificate first, then its key: a start that finds no key
    // generates again.
    if (ok && rename(outTmp.c_str(), outPath.c_str()) != 0) {
        // Neither file has been replaced yet, so both temporaries go.
        ok = false;
        unlink(outTmp.c_str());
        unlink(keyTmp.c_str());
    }
    if (ok && rename(keyTmp.c_str(), keyPath.c_str()) != 0) {
        ok = false;
        unlink(keyTmp.c_str());
    }
    if (!ok) {
        // The reason before the queue is printed (and emptied).
        const unsigned long e = ERR_peek_last_error();
        const char* why = e ? ERR_reason_error_string(e) : nullptr;
        if (moniEnabled(MONI_ERR))
            LOGF_ERROR("certs", kLogMoni | MONI_ERR, "Error: %d-bit key and %s not generated (%s).",
                       bits, request ? "certificate request" : "certificate",
                       why ? why : "file not written");
        ERR_print_errors_fp(stdout);
    }
    // Only a request run copies the key and the request to the SD card and removes the file of
    // certFile entry 5.
    if (ok && request) {
        sdCardBUp(keyFile);
        unlink(sysPath(certFile[5]).c_str());
        sdCardBUp(outFile);
    }
    if (ok)
        certBackupHook();
    // Each of these free functions accepts null, and the pointers that were never set are null.
    X509_free(x);
    X509_REQ_free(req);
    EVP_PKEY_free(key);
    return ok;
}

// One generator task at a time, also when two callers start it at once.
std::atomic<bool> g_generatorAlive{false};

// This task runs one generation from its own copy of the accepted values, so later edits to the
// form do not change it. Its destructor frees the single generator slot.
class CertGenerator : public Task {
public:
    CertGenerator(Accepted values, int mode, int bits)
        : Task("CertGenerator"), values_(std::move(values)), mode_(mode), bits_(bits)
    {
    }
    void run() override
    {
        // The lock covers the generation and both state changes. Cert::parse runs only after it is
        // released.
        certLock();
        Cert::certProcessState.store(CERT_GENERATING);
        // The failure is published before the state says the work is done.
        if (!generate(values_, mode_, bits_))
            Cert::failedGeneration.store(mode_ == kRequestMode ? 2 : 1);
        Cert::certProcessState.store(CERT_GENERATED);
        certUnlock();
        // The index passed to parse follows the output file: 6 for a request and 3 for a
        // certificate.
        Cert::parse(mode_ == kRequestMode ? 6 : 3);
    }
    // Also reached when the task is ended while it waits.
    ~CertGenerator() override { g_generatorAlive.store(false); }
    unsigned msgHdlr(PipeMsg* msg) override { return msg->flags; }

private:
    // This is a copy taken when the task was started.
    Accepted values_;
    int mode_;
    int bits_;
};
}  // namespace

// Years before 2000 are rejected. February 29 is valid only in a leap year: 2024-02-29 and
// 2000-02-29 pass, 2100-02-29 fails.
bool isValidDate(int year, int month, int day)
{
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 2000 || month < 1 || month > 12 || day < 1)
        return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= kDays[month - 1] + ((month == 2 && leap) ? 1 : 0);
}

std::vector<std::string> Cert::acceptedValues() const
{
    // The caller gets a copy made under valMtx_, so no reference to the shared vector leaves the
    // lock.
    std::lock_guard<std::mutex> l(valMtx_);
    return accepted_;
}

bool Cert::accept(int mode, int bits)
{
    // genMode is stored even when the values are then refused.
    genMode.store(mode);
    for (const char* k : {"cn", "on", "ln", "ctry"})
        if (value(this, k).empty())
            return false;
    // Only a self-signed certificate checks its dates. The end date may equal the start date but
    // not come before it.
    if (mode != kRequestMode) {
        const int sy = number(this, "syear"), sm = number(this, "smon"), sd = number(this, "sday");
        const int ey = number(this, "eyear"), em = number(this, "emon"), ed = number(this, "eday");
        if (!isValidDate(sy, sm, sd) || !isValidDate(ey, em, ed))
            return false;
        if (ey * kYearWeight + em * kMonthWeight + ed < sy * kYearWeight + sm * kMonthWeight + sd)
            return false;
    }
    // Mode, bits, the reset failure flag and the snapshot are all stored before the state becomes
    // CERT_ACCEPTED. startCertGenerator reads them only after it sees that state.
    acceptedMode_.store(mode);
    acceptedBits_.store(bits);
    failedGeneration.store(0);
    {
        Accepted v;
        for (int i = 0; i < kAttribs; ++i)
            v.push_back(attribute(i));
        std::lock_guard<std::mutex> l(valMtx_);
        accepted_ = std::move(v);
    }
    certProcessState.store(CERT_ACCEPTED);
    // The start time is stored in units of 100 ticks.
    startTime_.store(getTicks() / 100);
    return true;
}

void startCertGenerator()
{
    Cert* c = Cert::object();
    // The short-circuit leaves the flag untouched when there is no object or the state is wrong.
    // Otherwise exchange lets through only the caller that turns it from false to true.
    if (!c || Cert::certProcessState.load() != CERT_ACCEPTED || g_generatorAlive.exchange(true))
        return;
    CertGenerator* g = new CertGenerator(c->acceptedValues(), c->acceptedMode(), c->acceptedBits());
    // Deleting the task runs its destructor, which clears the flag. The failure is then published
    // before the state, in the same order that run uses.
    if (g->start(0x8000) < 0) {
        delete g;
        LOGF_ERROR("certs", kLogConsole, "CertGenerator: task not started");
        Cert::failedGeneration.store(c->acceptedMode() == kRequestMode ? 2 : 1);
        Cert::certProcessState.store(CERT_GENERATED);
    }
}
