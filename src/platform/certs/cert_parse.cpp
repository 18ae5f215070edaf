// Parsing a certificate or request into the attribute values.
#include "cert.h"
#include "ossl_compat.h"
#include "paths.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {
// readSource fails once the gathered data passes this many bytes (1 << 20 = 1048576), so a file of
// exactly that size is still accepted.
constexpr size_t kMaxSource = 1 << 20;  // no certificate file is larger

// Name entries and the attribute each fills (subject offset 0, issuer 22).
struct NameKey {
    int nid;
    // Attribute index for a subject value; nameValues adds kIssuerOffset to it for the issuer.
    int index;
};
// Indexes 0 to 6 are "cn" to "dc" in Cert::attribs, and with the offset they become 22 to 28,
// "i_cn" to "i_dc".
constexpr NameKey kNameKeys[] = {
    {NID_commonName, 0},          {NID_organizationName, 1}, {NID_organizationalUnitName, 2},
    {NID_localityName, 3},        {NID_stateOrProvinceName, 4}, {NID_countryName, 5},
    {NID_domainComponent, 6},
};
constexpr int kMailIndex = 10;
constexpr int kIssuerOffset = 22;
// "i_mail" sits at 30 in Cert::attribs, not at kMailIndex plus kIssuerOffset (32), so the issuer
// mail needs its own index.
constexpr int kIssuerMail = 30;

// Reads the whole source into out. A given fd is read with pread from offset 0, which leaves its
// file position and its closing to the caller; otherwise path is opened here and closed again.
// Returns false on a read error or oversize data.
bool readSource(int fd, const char* path, std::string& out)
{
    int own = -1;
    if (fd < 0) {
        own = open(path, O_RDONLY | O_CLOEXEC);
        if (own < 0)
            return false;
        fd = own;
    }
    char buf[4096];
    off_t at = 0;
    bool ok = true;
    for (;;) {
        ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        out.append(buf, size_t(n));
        at += n;
        if (out.size() > kMaxSource) {
            ok = false;
            break;
        }
    }
    if (own >= 0)
        close(own);
    return ok;
}

// Converts through OpenSSL to UTF-8; a failed conversion gives an empty string.
std::string utf8(const ASN1_STRING* s)
{
    unsigned char* u = nullptr;
    int n = ASN1_STRING_to_UTF8(&u, s);
    if (n < 0)
        return std::string();
    std::string r(reinterpret_cast<char*>(u), size_t(n));
    OPENSSL_free(u);
    // A value ends at its first zero byte, as every text of the store does.
    return std::string(r.c_str());
}

// Only the first entry of each kind is taken, except domainComponent, whose entries are all
// appended with the '/' separator that setAttribute uses for index 6. DC=example then DC=org gives
// "example/org", for the subject and the issuer alike.
void nameValues(Cert* c, const X509_NAME* name, bool issuer)
{
    if (!name)
        return;
    const int offset = issuer ? kIssuerOffset : 0;
    for (const NameKey& k : kNameKeys) {
        bool first = true;
        int at = -1;
        while ((at = X509_NAME_get_index_by_NID(name, k.nid, at)) >= 0) {
            X509_NAME_ENTRY* e = X509_NAME_get_entry(name, at);
            std::string v = utf8(X509_NAME_ENTRY_get_data(e));
            c->setAttribute(k.index, v.c_str(), -1, offset, nullptr, !first);
            first = false;
            if (k.nid != NID_domainComponent)
                break;
        }
    }
    int at = X509_NAME_get_index_by_NID(name, NID_pkcs9_emailAddress, -1);
    if (at >= 0) {
        std::string v = utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
        c->setAttribute(issuer ? kIssuerMail : kMailIndex, v.c_str());
    }
}

void sanValue(Cert* c, const GENERAL_NAMES* names)
{
    if (!names)
        return;
    bool first = true;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
        if (g->type == GEN_DNS) {
            const ASN1_IA5STRING* s = g->d.dNSName;
            const char* d = reinterpret_cast<const char*>(ASN1_STRING_get0_data(s));
            int len = ASN1_STRING_length(s);
            // A name with a zero byte inside is not what it claims to be.
            if (!d || len <= 0 || std::strlen(d) != size_t(len))
                continue;
            c->setAttribute(7, d, len, 0, first ? "DNS:" : " DNS:", !first);
            first = false;
        } else if (g->type == GEN_IPADD) {
            const ASN1_OCTET_STRING* s = g->d.iPAddress;
            const unsigned char* d = ASN1_STRING_get0_data(s);
            int len = ASN1_STRING_length(s);
            char t[INET6_ADDRSTRLEN];
            // Only 4-byte IPv4 and 16-byte IPv6 addresses are shown; any other length is skipped.
            if (len == 4)
                inet_ntop(AF_INET, d, t, sizeof t);
            else if (len == 16)
                inet_ntop(AF_INET6, d, t, sizeof t);
            else
                continue;
            c->setAttribute(7, t, -1, 0, first ? "IP:" : " IP:", !first);
            first = false;
        }
    }
}

// Year, month and day of a certificate time into the attributes at index.
void timeValues(Cert* c, const ASN1_TIME* t, int index)
{
    if (!t)
        return;
    // The time text begins YYMMDD for UTCTime and YYYYMMDD for GeneralizedTime; "250131120000Z"
    // gives 2025, 01 and 31.
    const char* d = reinterpret_cast<const char*>(ASN1_STRING_get0_data(t));
    int len = ASN1_STRING_length(t);
    std::string year;
    const char* md;
    if (ASN1_STRING_type(t) == V_ASN1_UTCTIME) {
        if (len < 6)
            return;
        // Two-digit years 50-99 are 1950-1999.
        year = (d[0] >= '5' ? "19" : "20") + std::string(d, 2);
        md = d + 2;
    } else {
        if (len < 8)
            return;
        year.assign(d, 4);
        md = d + 4;
    }
    // With index 11 these are syear, smon and sday; with index 14 they are eyear, emon and eday.
    c->setAttribute(index, year.c_str());
    c->setAttribute(index + 1, md, 2);
    c->setAttribute(index + 2, md + 2, 2);
}

// Uppercase hex bytes joined by ':'. A 20-byte SHA-1 digest gives 59 characters.
void fingerprint(Cert* c, const X509* x, const EVP_MD* md, int index)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!X509_digest(x, md, d, &n))
        return;
    std::string s;
    char hex[4];
    for (unsigned int i = 0; i < n; ++i) {
        std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", d[i]);
        s += hex;
    }
    c->setAttribute(index, s.c_str());
}

// Lowercase colon-separated hex through setHexAttribut; a missing or empty value leaves the
// attribute unset.
void hexValue(Cert* c, const ASN1_STRING* s, int index)
{
    if (s && ASN1_STRING_length(s) > 0)
        c->setHexAttribut(index, false, ASN1_STRING_get0_data(s), ASN1_STRING_length(s));
}

// The values are cleared only after a request was read, so a failed read keeps the previous ones.
// A request fills only the subject names, the alternative names and the key size, and leaves both
// name hashes unchanged.
bool parseRequest(Cert* c, BIO* in)
{
    X509_REQ* req = PEM_read_bio_X509_REQ(in, nullptr, nullptr, nullptr);
    if (!req)
        return false;
    c->clearValues();
    nameValues(c, X509_REQ_get_subject_name(req), false);
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
    if (exts) {
        auto* san = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
        sanValue(c, san);
        GENERAL_NAMES_free(san);
        sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    }
    EVP_PKEY* key = X509_REQ_get0_pubkey(req);
    // Without a readable public key the bit count is set to 8.
    c->setBits(key ? osslKeyBits(key) : 8);
    X509_REQ_free(req);
    return true;
}

// Reads position certificates and keeps the last one. Position 3 takes the third PEM block and
// fails if there are only two; positions 0 and 1 both take the first.
bool parseCertificate(Cert* c, BIO* in, int position)
{
    X509* x = nullptr;
    for (int i = 0; i < (position < 1 ? 1 : position); ++i) {
        X509_free(x);
        x = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
        if (!x)
            return false;
    }
    c->clearValues();
    Cert::oHash.store(X509_subject_name_hash(x));
    Cert::iHash.store(X509_issuer_name_hash(x));
    nameValues(c, X509_get_subject_name(x), false);
    nameValues(c, X509_get_issuer_name(x), true);
    auto* san = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    sanValue(c, san);
    GENERAL_NAMES_free(san);
    hexValue(c, X509_get0_serialNumber(x), 8);
    timeValues(c, X509_get0_notBefore(x), 11);
    timeValues(c, X509_get0_notAfter(x), 14);
    hexValue(c, X509_get0_subject_key_id(x), 9);
    hexValue(c, X509_get0_authority_key_id(x), 29);
    fingerprint(c, x, EVP_sha1(), 20);
    fingerprint(c, x, EVP_sha256(), 21);
    EVP_PKEY* key = X509_get0_pubkey(x);
    c->setBits(key ? osslKeyBits(key) : 8);
    X509_free(x);
    return true;
}
}  // namespace

// The low byte of which selects the file kind and the bits above it give the certificate position,
// so 0x207 is index 7 at position 2. The source is fd when fd is non-negative, else path, else the
// fixed file of index. Index 6 is parsed as a request.
bool Cert::parse(int which, const char* path, int fd)
{
    const int index = which & 0xff;
    const int position = which >> 8;
    std::string where;
    if (fd < 0) {
        if (path)
            where = path;
        else if (index < CertsNumber)
            where = sysPath(certFile[index]);
        else
            return false;
    }
    // Reading and the value updates run under the store lock; genMode records the index only on
    // success.
    certLock();
    std::string data;
    bool ok = readSource(fd, where.c_str(), data);
    if (ok) {
        BIO* in = BIO_new_mem_buf(data.data(), int(data.size()));
        Cert* c = instance();
        ok = in && (index == 6 ? parseRequest(c, in) : parseCertificate(c, in, position));
        BIO_free(in);
    }
    if (ok)
        genMode.store(index);
    certUnlock();
    return ok;
}
