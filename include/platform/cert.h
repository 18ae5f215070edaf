// Library: platform.
//
// The certificate store: every key and certificate of the appliance lives
// as a PEM file in "/etc/certs" (the fixed files of certfiles.h plus the CA
// certificates "%08lx.0" named by their subject hash). The store parses a
// certificate or request into 31 named texts for the pages, installs
// uploads, imports PKCS#12 files, deletes and restores files, signs or
// encrypts mails as S/MIME and makes the device's own key pair or a
// certificate request in a task of its own.
//
// Locking: cert::mtx is held by every parse and by a generation for its
// whole length (take it with certLock: a task waits on its own pipe between
// tries, any other thread sleeps). The attribute values sit behind a small
// mutex of their own: attribute() returns a copy, so readers in any thread
// never see a value change under them. File operations outside the parser
// are not locked.
#pragma once
#include "certfiles.h"

#include <openssl/types.h>
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class ParamEffects;
struct ioBuffer;

namespace cert {
// Held by the parser and the generator. Error checking: an unlock by a
// thread that does not hold it fails and says so.
extern pthread_mutex_t mtx;
}  // namespace cert

// Takes cert::mtx by trying: inside a task the task waits 20 ticks on its
// own pipe between tries (handling its messages), elsewhere 2 ms.
void certLock();
void certUnlock();

// Generation states of Cert::certProcessState.
enum : int { CERT_IDLE = 0, CERT_ACCEPTED = 2, CERT_GENERATING = 3, CERT_GENERATED = 4 };

// The index of a CA certificate in the calls below (file "%08lx.0").
constexpr int kCertCaIndex = 9;

class Cert {
public:
    static constexpr int kAttribs = 31;
    static constexpr size_t kPoolSize = 1988;
    static constexpr size_t kTextSize = 4096;
    static constexpr int kDefaultBits = 4096;
    // Attribute keys by index: cn on ou ln sn ctry dc san ser kid mail
    // syear smon sday eyear emon eday start end ct sha1 sha2, then the
    // issuer's i_cn i_on i_ou i_ln i_sn i_ctry i_dc i_kid i_mail at 22-30.
    static const char* const attribs[kAttribs];
    // Index of a key in attribs, -1 when unknown.
    static int attribIndex(const char* key);

    // The one store object of the process, marked present. It is never
    // freed: release() only clears it.
    static Cert* instance();
    // The object when present, else null.
    static Cert* object();
    // Clears the values and marks the object absent, state 0; does nothing
    // while a generation is accepted or running (state 2 or 3).
    static void release();

    // A copy of the value (attribute index 0-30); "" when the object is
    // absent or the value is not set.
    std::string attribute(int index) const;
    // Stores prefix + text (length bytes, -1: up to its end) as the value
    // of index + offset. With append the text is added to the value that
    // was stored last, joined by "/" for index 6 and by "," otherwise.
    // 1 on success; 0 when index + offset is not an attribute (message) or
    // the value does not fit the 1988-byte pool (dropped).
    int setAttribute(int index, const char* text, int length = -1, int offset = 0,
                     const char* prefix = nullptr, bool append = false);
    // The value of a key of attribs; 0 for an unknown key.
    int setAttribute(const char* key, const char* text);
    // bytes as lower-case "%02x" pairs joined by ':' (reversed on request).
    int setHexAttribut(int index, bool reverse, const unsigned char* bytes, int count, int offset = 0);
    // Empties every value and the pool.
    void clearValues();

    // Reads the request "cert_req.pem" into the text buffer (at most 4095
    // bytes); false when it cannot be read.
    bool loadRequestText();
    std::string text() const;

    // The key size shown ("bits"): 4096 at first, after a parse the key
    // size of the parsed object. A generation never reads it: its size is
    // the one accept() was given.
    int bits() const { return bits_.load(); }
    void setBits(int b) { bits_.store(b); }

    // Parses a certificate (or, for index 6, a request) into the values.
    // which: file index in the low 8 bits, above them the position of the
    // certificate in the file (0 or 1 the first, 2 the second, ...). The
    // source is fd when not negative (read from its start, left open), else
    // path (a file-system path), else the certFile entry of the index.
    static bool parse(int which, const char* path = nullptr, int fd = -1);
    // Whether the file of index can be read; for an index above 1 it is
    // also parsed. Clears the values first.
    static bool load(int index);
    // The server identity: the imported pair (1 and 4) when both files
    // are non-empty, else the server pair (0 and 3). The caller frees both.
    static bool loadPair(EVP_PKEY** key, X509** cert);
    // The text of a certificate page variable into buf (size >= 32, else
    // 0): "state", "text", "bits", "start", "end" or an attribute key;
    // the length written.
    int templateValue(int kind, const char* name, char* buf, size_t size);

    // Validates the values for a generation of mode (6 request, else
    // self-signed) and arms it with an RSA key of bits and a copy of the
    // values: state 2. True when accepted. Nothing parsed later (a page, the
    // SD card's restore) changes what the generator makes.
    bool accept(int mode, int bits = kDefaultBits);
    static bool generated() { return certProcessState.load() == CERT_GENERATED; }
    // True once after a generation of the kind (a request or a self-signed
    // certificate) failed and left the files as they were: the display page
    // of the kind tells it instead of showing the old file. accept() forgets
    // an earlier failure.
    static bool takeGenerationFailure(bool request);
    // The mode accepted last (handed to the generator).
    int acceptedMode() const { return acceptedMode_.load(); }
    int acceptedBits() const { return acceptedBits_.load(); }
    // The values (attribute index 0-30) as accept() found them.
    std::vector<std::string> acceptedValues() const;
    int64_t startTime() const { return startTime_.load(); }

    static std::atomic<unsigned long> oHash;  // subject-name hash of the last parse
    static std::atomic<unsigned long> iHash;  // issuer-name hash of the last parse
    static std::atomic<int> certProcessState;
    static std::atomic<int> genMode;  // set by accept and by every parse
    // The kind of the generation that failed last: 0 none, 1 self-signed,
    // 2 request (written by the generator, taken by takeGenerationFailure).
    static std::atomic<int> failedGeneration;

    // Side effects outside the store (the WebDAV backup after a change);
    // null: the production hooks.
    static ParamEffects* effects;
    static ParamEffects& fx();

private:
    Cert() = default;
    int storeLocked(int v, const std::string& s, bool append, char sep);

    mutable std::mutex valMtx_;
    bool present_ = false;
    char pool_[kPoolSize] = {};
    size_t used_ = 0;
    int off_[kAttribs] = {};  // pool offset + 1 of each value, 0 = not set
    int last_ = -1;           // the value stored last
    char text_[kTextSize] = {};
    std::atomic<int> bits_{kDefaultBits};
    std::atomic<int> acceptedMode_{-1};
    std::atomic<int> acceptedBits_{kDefaultBits};
    std::vector<std::string> accepted_;  // under valMtx_
    std::atomic<int64_t> startTime_{0};

    friend Cert* makeCert();
};

// True for year 2000 or later, month 1-12, day within the month (29 days
// in February of a leap year).
bool isValidDate(int year, int month, int day);
// Starts the generator task when a generation is accepted (state 2) and
// the object is present; hands it the accepted mode and key size.
// Otherwise nothing. A generation that fails is logged (MONI_ERR) and
// leaves the files as they were: the device pair is made again at the next
// start.
void startCertGenerator();

// Installs an uploaded file (read from its start) for a fixed index or,
// with index 9, as a CA certificate under its subject hash. At most 20480
// bytes. The new file replaces the old one only when it was copied whole
// and (CA and indexes 3-7) parses. True on success.
bool CertRdWrite(int index, int fd);
// Deletes a fixed file (index 0-8) or, with index 9, the CA certificate
// "name" ("%08x.0" only) in "/etc/certs" and "/etc/certs/802.1x", with the
// copies on a writable SD card. False when nothing was to be done.
bool certDelete(int index, const char* name = nullptr);
// Deletes every key and certificate (the factory reset's part): the nine
// fixed files and every CA certificate with its 802.1X entry, and on a
// writable SD card their copies, also of CA certificates no longer here.
// The next start makes a new device pair, as at the first start.
void certDeleteAll();
// Copies the saved files back from the card directory (an appliance path,
// "/var/slot1"): the imported and the request pair only when their files
// form a pair, CA certificates only when they parse. False when a copy of
// an 802.1X CA certificate failed.
bool restoreCertsFromSd(const char* dir);
// Imports a PKCS#12 file: the key into "cert_fpkey.pem", the certificate
// and its CA chain into "cert_fsrv.pem". Takes fd over and sets it to -1.
bool importPkcs12(int& fd, const char* password);

// S/MIME of a mail body: encrypted for "cert_mime.pem" when smtp_encrypt
// is on, else signed (detached) with the server identity; the certificate
// is attached unless smtp_attpkey is off.
// File to file (file-system paths).
bool smimeEncode(const char* inPath, const char* outPath);
// Memory to memory: out receives at most its capacity (its length is set
// to what it holds) and *whole the size of the complete result, so a
// caller can size its buffer. A result of 1 MiB or more gives false.
bool smimeEncode(const char* data, size_t length, ioBuffer& out, size_t* whole);
