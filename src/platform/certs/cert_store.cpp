// The store object, its attribute values and its lock.
#include "applog.h"
#include "cert.h"
#include "param_effects.h"
#include "paths.h"
#include "task.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cert {
// An error-checking mutex: an unlock by a thread that does not hold it fails, and certUnlock logs
// the error.
pthread_mutex_t mtx = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
}

// The position of each name is the attribute index used by the parser and by templateValue.
// Indexes 11 to 13 hold the start date, 14 to 16 the end date and 22 to 30 the issuer values.
const char* const Cert::attribs[Cert::kAttribs] = {
    "cn",    "on",   "ou",    "ln",   "sn",   "ctry", "dc",   "san", "ser",  "kid",    "mail",
    "syear", "smon", "sday",  "eyear", "emon", "eday", "start", "end", "ct",  "sha1",   "sha2",
    "i_cn",  "i_on", "i_ou",  "i_ln", "i_sn", "i_ctry", "i_dc", "i_kid", "i_mail",
};

std::atomic<unsigned long> Cert::oHash{0};
std::atomic<unsigned long> Cert::iHash{0};
std::atomic<int> Cert::certProcessState{CERT_IDLE};
std::atomic<int> Cert::genMode{0};
std::atomic<int> Cert::failedGeneration{0};

// Succeeds only when failedGeneration holds 2 for a request or 1 otherwise, and resets it to 0 in
// the same step, so each failure is taken once.
bool Cert::takeGenerationFailure(bool request)
{
    int kind = request ? 2 : 1;
    return failedGeneration.compare_exchange_strong(kind, 0);
}
ParamEffects* Cert::effects = nullptr;

namespace {
constexpr int64_t kTaskWaitTicks = 20;
constexpr useconds_t kThreadWaitUs = 2000;
}  // namespace

Cert* makeCert()
{
    // Built on first use and kept for the life of the process: pages, the
    // mail task and the generator hold it from their own threads.
    static Cert* c = new Cert;
    return c;
}

ParamEffects& Cert::fx()
{
    return effects ? *effects : defaultParamEffects();
}

// Polls with trylock instead of blocking. Between tries it waits 20 ticks inside a task, or 2000
// µs in a plain thread. Any error other than EBUSY is logged and the call returns without the
// lock.
void certLock()
{
    for (;;) {
        int r = pthread_mutex_trylock(&cert::mtx);
        if (r == 0)
            return;
        if (r != EBUSY) {
            LOGF_ERROR("certs", kLogConsole, "%s lock cert::mtx failed?!:%s", "lock",
                       std::strerror(r));
            return;
        }
        if (Task* t = Task::current())
            t->wait(kTaskWaitTicks);
        else
            usleep(kThreadWaitUs);
    }
}

void certUnlock()
{
    int r = pthread_mutex_unlock(&cert::mtx);
    if (r != 0) {
        errno = r;
        LOGF_ERROR("certs", kLogConsole, "%s unlock cert::mtx failed?!:%m", "unlock");
    }
}

int Cert::attribIndex(const char* key)
{
    if (!key)
        return -1;
    for (int i = 0; i < kAttribs; ++i)
        if (std::strcmp(attribs[i], key) == 0)
            return i;
    return -1;
}

// instance marks the values present; object gives null until then, and again after release.
Cert* Cert::instance()
{
    Cert* c = makeCert();
    std::lock_guard<std::mutex> l(c->valMtx_);
    c->present_ = true;
    return c;
}

Cert* Cert::object()
{
    Cert* c = makeCert();
    std::lock_guard<std::mutex> l(c->valMtx_);
    return c->present_ ? c : nullptr;
}

// Changes nothing while a result is accepted or being generated. Otherwise it empties the values
// and the request text, resets the bit count and sets the state to idle.
void Cert::release()
{
    int s = certProcessState.load();
    if (s == CERT_ACCEPTED || s == CERT_GENERATING)
        return;
    Cert* c = makeCert();
    {
        std::lock_guard<std::mutex> l(c->valMtx_);
        c->present_ = false;
        c->used_ = 0;
        c->last_ = -1;
        std::memset(c->off_, 0, sizeof c->off_);
        c->text_[0] = 0;
    }
    c->bits_.store(kDefaultBits);
    certProcessState.store(CERT_IDLE);
}

// off_ holds the pool offset plus one, so 0 marks an unset value; an off_ of 1 reads from
// pool_[0].
std::string Cert::attribute(int index) const
{
    std::lock_guard<std::mutex> l(valMtx_);
    if (!present_ || index < 0 || index >= kAttribs || off_[index] == 0)
        return std::string();
    return std::string(pool_ + off_[index] - 1);
}

// Unlike release, this keeps the request text and the bit count.
void Cert::clearValues()
{
    std::lock_guard<std::mutex> l(valMtx_);
    present_ = true;
    used_ = 0;
    last_ = -1;
    std::memset(off_, 0, sizeof off_);
}

// Appending joins the old value, sep and the new text. When v was the value stored last, the
// result overwrites it in place; otherwise it goes at used_ and the old copy stays unused until
// the next clear. With "DNS:a" stored last at offset 10, appending " IP:x" writes "DNS:a, IP:x" at
// 10 and sets used_ to 22. Without room, nothing changes and 0 is returned.
int Cert::storeLocked(int v, const std::string& s, bool append, char sep)
{
    std::string value = s;
    size_t at = used_;
    if (append && off_[v] != 0) {
        const char* old = pool_ + off_[v] - 1;
        value = std::string(old) + sep + s;
        // The value stored last is extended in place.
        if (v == last_)
            at = size_t(off_[v] - 1);
    }
    if (at + value.size() + 1 > kPoolSize)
        return 0;
    std::memcpy(pool_ + at, value.c_str(), value.size() + 1);
    off_[v] = int(at) + 1;
    used_ = at + value.size() + 1;
    last_ = v;
    return 1;
}

// A negative length takes text up to its terminator. The separator depends on index before the
// offset is added, so the issuer "dc" value (6 plus 22) also joins with '/'.
int Cert::setAttribute(int index, const char* text, int length, int offset, const char* prefix, bool append)
{
    const int v = index + offset;
    if (index < 0 || v < 0 || v >= kAttribs) {
        LOGF_ERROR("certs", kLogConsole, "ERROR: illegal idx:%d", v);
        return 0;
    }
    std::string s = prefix ? prefix : "";
    if (text)
        s.append(text, length < 0 ? std::strlen(text) : size_t(length));
    std::lock_guard<std::mutex> l(valMtx_);
    present_ = true;
    return storeLocked(v, s, append, index == 6 ? '/' : ',');
}

int Cert::setAttribute(const char* key, const char* text)
{
    int i = attribIndex(key);
    if (i < 0)
        return 0;
    return setAttribute(i, text ? text : "");
}

// Lowercase hex joined by ':', in reverse byte order when reverse is set. The result always
// replaces the value and is never appended.
int Cert::setHexAttribut(int index, bool reverse, const unsigned char* bytes, int count, int offset)
{
    const int v = index + offset;
    if (count <= 0 || !bytes || index < 0 || v < 0 || v >= kAttribs) {
        LOGF_ERROR("certs", kLogConsole, "%s ERROR: illegal idx:%d valen:%d or no object:%p",
                   "setHexAttribut", v, count, static_cast<const void*>(this));
        return 0;
    }
    std::string s;
    s.reserve(size_t(count) * 3);
    char hex[4];
    for (int i = 0; i < count; ++i) {
        unsigned char b = bytes[reverse ? count - 1 - i : i];
        std::snprintf(hex, sizeof hex, i ? ":%02x" : "%02x", b);
        s += hex;
    }
    std::lock_guard<std::mutex> l(valMtx_);
    present_ = true;
    return storeLocked(v, s, false, ',');
}

// Reads at most kTextSize - 1 bytes of the request file and terminates them, so a longer file is
// cut.
bool Cert::loadRequestText()
{
    FILE* f = std::fopen(sysPath(certFile[6]).c_str(), "r");
    if (!f)
        return false;
    char buf[kTextSize];
    size_t n = std::fread(buf, 1, kTextSize - 1, f);
    std::fclose(f);
    buf[n] = 0;
    std::lock_guard<std::mutex> l(valMtx_);
    std::memcpy(text_, buf, n + 1);
    return true;
}

std::string Cert::text() const
{
    std::lock_guard<std::mutex> l(valMtx_);
    return std::string(text_);
}

// A file that does not open returns false and leaves the values untouched. Otherwise the values
// are released, and indexes 0 and 1, which loadPair reads as private keys, are not parsed.
bool Cert::load(int index)
{
    if (index < 0 || index >= CertsNumber)
        return false;
    int fd = open(sysPath(certFile[index]).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    release();
    if (index <= 1)
        return true;
    return parse(index);
}

namespace {
long nonEmpty(const char* appliancePath)
{
    struct stat st{};
    if (stat(sysPath(appliancePath).c_str(), &st) != 0)
        return 0;
    return long(st.st_size);
}
}  // namespace

bool Cert::loadPair(EVP_PKEY** key, X509** cert)
{
    if (!key || !cert)
        return false;
    *key = nullptr;
    *cert = nullptr;
    // The imported pair (1 and 4) is used only when both files are non-empty; otherwise key 0 and
    // certificate 3 are used.
    const bool imported = nonEmpty(certFile[1]) > 0 && nonEmpty(certFile[4]) > 0;
    const char* kp = certFile[imported ? 1 : 0];
    const char* cp = certFile[imported ? 4 : 3];
    FILE* kf = std::fopen(sysPath(kp).c_str(), "r");
    FILE* cf = std::fopen(sysPath(cp).c_str(), "r");
    if (kf)
        *key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
    if (cf)
        *cert = PEM_read_X509(cf, nullptr, nullptr, nullptr);
    if (kf)
        std::fclose(kf);
    if (cf)
        std::fclose(cf);
    // On success the caller owns and frees both; otherwise both are freed here and set to null.
    if (*key && *cert)
        return true;
    EVP_PKEY_free(*key);
    X509_free(*cert);
    *key = nullptr;
    *cert = nullptr;
    return false;
}

// Fills buf with one template value and returns its length; buf must hold at least 32 bytes.
// Attribute values that do not fit are emptied, while other values are cut to size - 1.
int Cert::templateValue(int kind, const char* name, char* buf, size_t size)
{
    if (!buf || size < 32 || !name)
        return 0;
    std::string v;
    if (std::strcmp(name, "state") == 0) {
        // Kinds 3 and 4 are checked through files 0 and 1. When the file opens, load also releases
        // the current values.
        int k = kind == 3 ? 0 : kind == 4 ? 1 : kind;
        v = load(k) ? "ISSUED" : "MISSING";
    } else if (std::strcmp(name, "text") == 0 && kind == 6) {
        v = text();
    } else if (std::strcmp(name, "bits") == 0) {
        v = std::to_string(bits());
    } else if (std::strcmp(name, "start") == 0) {
        v = attribute(11) + "/" + attribute(12) + "/" + attribute(13);
    } else if (std::strcmp(name, "end") == 0) {
        v = attribute(14) + "/" + attribute(15) + "/" + attribute(16);
    } else {
        int i = attribIndex(name);
        if (i < 0) {
            v = "-- internal error --";
        } else {
            v = attribute(i);
            if (v.size() >= size)
                v.clear();
        }
    }
    if (v.size() >= size)
        v.resize(size - 1);
    std::memcpy(buf, v.c_str(), v.size() + 1);
    return int(v.size());
}
